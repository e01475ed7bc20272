// Dates in HTTP headers ("Sun, 06 Nov 1994 08:49:37 GMT").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orventa::http {

// The preferred form (RFC 1123, always GMT) of a Unix time in seconds.
std::string FormatHTTPDate(std::int64_t unix_seconds);

// Reads the preferred form, the obsolete RFC 850 form ("Sunday,
// 06-Nov-94 08:49:37 GMT") and the asctime form ("Sun Nov  6 08:49:37
// 1994"); nullopt for anything else. Names of days and months match
// without regard to letter case; the day name is not checked against the
// date.
std::optional<std::int64_t> ParseHTTPDate(std::string_view s);

}  // namespace orventa::http
