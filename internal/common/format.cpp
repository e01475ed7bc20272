/*
 * Expands fmt in one left-to-right pass. Doubled braces become one brace, and each "{}" hands the
 * next type-erased argument to its appender. A "{}" past the last argument is copied as it stands.
 */
#include "internal/common/format.h"

namespace orventa::format_detail {

std::string FormatErased(std::string_view fmt, const ErasedArg* args, std::size_t count) {
  std::string out;
  out.reserve(fmt.size() + 16 * count);
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    const bool has_next = i + 1 < fmt.size();
    if (c == '{' && has_next && fmt[i + 1] == '{') {
      out.push_back('{');
      ++i;
    } else if (c == '}' && has_next && fmt[i + 1] == '}') {
      out.push_back('}');
      ++i;
    } else if (c == '{' && has_next && fmt[i + 1] == '}') {
      // A surplus placeholder stays literal, so "{} and {}" with the one argument "one" gives "one
      // and {}".
      if (next < count) {
        args[next].append(out, args[next].value);
        ++next;
      } else {
        out += "{}";
      }
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace orventa::format_detail
