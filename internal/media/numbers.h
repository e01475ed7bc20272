// Whole numbers in query parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orventa::media {

// A signed decimal 64-bit integer: an optional "+" or "-" and at least one
// digit, nothing else; nullopt for other text and for numbers out of range.
std::optional<std::int64_t> parseDecimal(std::string_view s);

}  // namespace orventa::media
