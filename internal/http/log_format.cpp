/*
 * Builds access-log lines out of small formatters. AccessLogLine writes a fixed prefix, the cached
 * local time, the status three wide, the latency right-aligned to 13 code points, the client
 * address right-aligned to 15, the method left-aligned to 7 and the quoted path. FormatDuration
 * picks a unit by size and uses AppendFraction to split a count into whole units and trimmed
 * decimals. AppendQuoted relies on Utf8Length to keep valid multi-byte sequences and to escape
 * other high bytes.
 */
#include "internal/http/log_format.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace orventa::http {

namespace {

// Decimal digits of v/10^prec after the point, without trailing zeros;
// returns the integer part.
std::uint64_t AppendFraction(std::string& frac, std::uint64_t v, int prec) {
  char digits[16];
  bool any = false;
  int n = 0;
  // Takes the prec lowest digits, least significant first, and skips trailing zeros until a
  // nonzero digit appears. For v 1234500 and prec 6 it stores 5,4,3,2, writes .2345 and returns 1.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    any = any || digit != 0;
    if (any) digits[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (any) {
    frac.push_back('.');
    while (n > 0) frac.push_back(digits[--n]);
  }
  return v;
}

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // Counts each byte that is not a 10xxxxxx continuation byte, so a stray invalid byte also
    // counts as one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Length of the valid UTF-8 sequence starting at s[i], 0 when invalid.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length, so a sequence that decodes to a value a shorter form could hold
  // (two bytes giving less than 0x80) is refused.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void AppendLogTime(std::string& out) {
  // Formatting local time is not free; requests within one second share it.
  thread_local std::time_t cached_sec = -1;
  thread_local char cached[32];
  thread_local std::size_t cached_len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_sec) {
    std::tm tm{};
    localtime_r(&now, &tm);
    cached_len = std::strftime(cached, sizeof cached, "%Y/%m/%d - %H:%M:%S", &tm);
    cached_sec = now;
  }
  out.append(cached, cached_len);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64 directly would overflow. -(ns + 1) + 1 in unsigned arithmetic
  // gives its magnitude, 9223372036854775808.
  std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string frac;
  if (u < 1000000000ULL) {
    const char* unit;
    int prec;
    if (u < 1000) {
      unit = "ns";
      prec = 0;
    } else if (u < 1000000) {
      unit = "\u00b5s";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    std::uint64_t whole = AppendFraction(frac, u, prec);
    return sign + std::to_string(whole) + frac + unit;
  }
  // From one second up, the seconds keep up to nine decimals and the larger parts are whole
  // minutes and hours. 3725.5 s gives 62 minutes, so the result is 1h2m5.5s.
  std::uint64_t secs = AppendFraction(frac, u, 9);
  std::string out = sign;
  std::uint64_t mins = secs / 60;
  if (mins > 0) {
    std::uint64_t hours = mins / 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    out += std::to_string(mins % 60) + "m";
  }
  out += std::to_string(secs % 60) + frac + "s";
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A high byte that starts a valid sequence copies the whole sequence. Otherwise only that
      // byte is written as a \x escape, and scanning goes on at the next byte.
      std::size_t len = Utf8Length(s, i);
      if (len == 0) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void AppendPadded(std::string& out, std::string_view s, std::size_t width, bool left) {
  std::size_t n = CodePoints(s);
  // Width counts code points, not bytes, so a two-byte character takes one column. A longer string
  // gets no padding and is never cut.
  std::size_t pad = n < width ? width - n : 0;
  if (left) out.append(s);
  out.append(pad, ' ');
  if (!left) out.append(s);
}

std::string AccessLogLine(int status, std::chrono::nanoseconds latency, std::string_view client_ip,
                          std::string_view method, std::string_view path) {
  // Above one minute the fraction is dropped to keep the column short, so 90.5 s prints as 1m30s.
  if (latency > std::chrono::minutes(1)) latency = std::chrono::floor<std::chrono::seconds>(latency);
  std::string line;
  line.reserve(96 + path.size());
  line += "[ORVENTA] ";
  AppendLogTime(line);
  line += " | ";
  char code[16];
  // %3d pads small codes to three columns, and n is the length snprintf reports.
  int n = std::snprintf(code, sizeof code, "%3d", status);
  line.append(code, static_cast<std::size_t>(n));
  line += " | ";
  AppendPadded(line, FormatDuration(latency), 13, false);
  line += " | ";
  AppendPadded(line, client_ip, 15, false);
  line += " | ";
  AppendPadded(line, method, 7, true);
  line += "  ";
  AppendQuoted(line, path);
  line.push_back('\n');
  return line;
}

}  // namespace orventa::http
