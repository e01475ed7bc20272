// Lexical helpers for slash-separated URL paths.
#pragma once

#include <string>
#include <string_view>

namespace orventa::http {

// Collapses "//", resolves "." and ".." and drops a trailing slash; a rooted
// path never climbs above "/"; an empty result is ".".
std::string CleanPath(std::string_view p);

// Joins a route prefix and a relative route path, cleaning the result and
// keeping a trailing slash of rel.
std::string JoinPaths(std::string_view prefix, std::string_view rel);

}  // namespace orventa::http
