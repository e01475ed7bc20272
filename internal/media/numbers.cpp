/*
 * Parses a whole decimal number from query text, taking one leading plus sign that std::from_chars
 * alone would reject, and requiring every character to be used.
 */
#include "internal/media/numbers.h"

#include <charconv>

namespace orventa::media {

std::optional<std::int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // "+-5" is not a number.
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace orventa::media
