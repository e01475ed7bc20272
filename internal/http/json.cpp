#include "internal/http/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <vector>

#include "internal/http/utf8.h"

namespace orventa::http {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape4(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': AppendEscape4(out, b); break;
        default:
          if (b < 0x20) {
            AppendEscape4(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = DecodeUTF8(s, i, &cp);
    // A result of 0 means no valid sequence starts at i. Only that one byte is replaced and
    // skipped, and decoding restarts at the next byte.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // Valid JSON, but they end lines in JavaScript source.
      AppendEscape4(out, static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Shortest text that reads back as the same double, in plain notation for
// magnitudes in [1e-6, 1e21) and in exponent notation outside it, with the
// exponent written without leading zeros.
void WriteDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // JSON has no form for these.
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(d);
  // Zero takes the fixed branch and prints as 0. 1e20 stays fixed and prints all 21 digits, while
  // 1e21 switches to exponent form.
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  const auto fmt = exp_form ? std::chars_format::scientific : std::chars_format::fixed;
  const auto res = std::to_chars(buf, buf + sizeof buf, d, fmt);
  std::string text(buf, res.ptr);
  if (exp_form) {
    // "1e-07" -> "1e-7", "1e+21" stays.
    const std::size_t e = text.find('e');
    // e + 3 < size makes sure a digit remains after the removed zero. "2.5e-10" has '1' at e + 2
    // and is left as it is.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0' && e + 3 < text.size()) {
      text.erase(e + 2, 1);
    }
  }
  out += text;
}

void Write(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    // int64 and uint64 are separate kinds. 24 bytes hold either extreme, the 20 digits of the
    // uint64 maximum or the sign and 19 digits of the int64 minimum.
    case boost::json::kind::int64: {
      char buf[24];
      const auto res = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, res.ptr);
      break;
    }
    case boost::json::kind::uint64: {
      char buf[24];
      const auto res = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, res.ptr);
      break;
    }
    case boost::json::kind::double_: WriteDouble(out, v.get_double()); break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      WriteString(out, std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        Write(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out += ',';
        first = false;
        WriteString(out, std::string_view(m.key().data(), m.key().size()));
        out += ':';
        Write(out, m.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string SerializeJSON(const boost::json::value& v) {
  std::string out;
  Write(out, v);
  return out;
}

// Sorts pointers into the initializer list, not the pairs, then copies each value into the object.
// stable_sort keeps duplicate names in their given order, so insert_or_assign leaves the last of
// them in place.
boost::json::object Obj(std::initializer_list<std::pair<std::string_view, boost::json::value>> members) {
  std::vector<const std::pair<std::string_view, boost::json::value>*> sorted;
  sorted.reserve(members.size());
  for (const auto& m : members) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  boost::json::object obj;
  obj.reserve(sorted.size());
  for (const auto* m : sorted) obj.insert_or_assign(m->first, m->second);
  return obj;
}

}  // namespace orventa::http
