/*
 * Converts between Unix seconds and HTTP date text. FormatHTTPDate always writes the RFC 1123 form
 * in GMT. ParseHTTPDate tries the RFC 1123, RFC 850 and ANSI C forms in that order and returns the
 * first success. Each parser walks a Cursor that consumes the text piece by piece and fills a
 * Fields record. It then hands the record to ToUnix, which checks ranges and calls DaysFromCivil.
 */
#include "internal/http/http_date.h"

#include <array>
#include <cstdio>

namespace orventa::http {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts February and its leap day at the end of the year, so January
  // and February belong to the previous year here. The date is split into 400-year eras of 146097
  // days, and the final constant shifts day zero to 1970-01-01.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  // Inverse of DaysFromCivil. It applies the same shift and era split, then recovers the year, the
  // March-based day of year and the month. Months past December wrap to January and February of
  // the next year.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A cursor over the text with the small matchers the three forms need.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool Done() const { return s_.empty(); }

  // Each matcher consumes input only on success, so a failed one can be followed by another, as
  // Num12 and ParseANSIC do.
  bool Lit(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly n digits.
  bool Digits(int n, int* out) {
    if (s_.size() < static_cast<std::size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    *out = v;
    return true;
  }
  // One or two digits.
  bool Num12(int* out) {
    // Two digits are tried first; for "2 " that fails on the space, and one digit is read instead.
    if (Digits(2, out)) return true;
    return Digits(1, out);
  }
  // One of names, matched without regard to case; its index.
  template <std::size_t N>
  bool Name(const std::array<std::string_view, N>& names, int* index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (s_.size() >= names[i].size() && EqualFoldASCII(s_.substr(0, names[i].size()), names[i])) {
        s_.remove_prefix(names[i].size());
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // A zone abbreviation: three to five upper-case letters, all read as UTC.
  bool Zone() {
    std::size_t n = 0;
    while (n < s_.size() && s_[n] >= 'A' && s_[n] <= 'Z') ++n;
    if (n < 3 || n > 5) return false;
    s_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view s_;
};

struct Fields {
  std::int64_t year = 0;
  int month = 0;  // 0-based
  int day = 0, hour = 0, minute = 0, second = 0;
};

std::optional<std::int64_t> ToUnix(const Fields& f) {
  // month is 0-based, so 1 is added before the day check. February 29 is accepted only in a leap
  // year, and a second of 60 is rejected.
  if (f.day < 1 || f.day > static_cast<int>(DaysIn(f.year, f.month + 1))) return std::nullopt;
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  return DaysFromCivil(f.year, f.month + 1, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

bool Clock(Cursor& c, Fields* f) {
  return c.Num12(&f->hour) && c.Lit(":") && c.Digits(2, &f->minute) && c.Lit(":") && c.Digits(2, &f->second);
}

// Mon, 02 Jan 2006 15:04:05 GMT
std::optional<std::int64_t> ParseRFC1123(std::string_view s) {
  Cursor c(s);
  Fields f;
  int wd, year;
  if (!(c.Name(kShortDays, &wd) && c.Lit(", ") && c.Digits(2, &f.day) && c.Lit(" ") && c.Name(kMonths, &f.month) &&
        c.Lit(" ") && c.Digits(4, &year) && c.Lit(" ") && Clock(c, &f) && c.Lit(" GMT") && c.Done())) {
    return std::nullopt;
  }
  f.year = year;
  return ToUnix(f);
}

// Monday, 02-Jan-06 15:04:05 MST
std::optional<std::int64_t> ParseRFC850(std::string_view s) {
  Cursor c(s);
  Fields f;
  int wd, yy;
  if (!(c.Name(kLongDays, &wd) && c.Lit(", ") && c.Digits(2, &f.day) && c.Lit("-") && c.Name(kMonths, &f.month) &&
        c.Lit("-") && c.Digits(2, &yy) && c.Lit(" ") && Clock(c, &f) && c.Lit(" ") && c.Zone() && c.Done())) {
    return std::nullopt;
  }
  // Two-digit years pivot at 69: "70" gives 1970 and "06" gives 2006.
  f.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return ToUnix(f);
}

// Mon Jan _2 15:04:05 2006
std::optional<std::int64_t> ParseANSIC(std::string_view s) {
  Cursor c(s);
  Fields f;
  int wd, year;
  if (!(c.Name(kShortDays, &wd) && c.Lit(" ") && c.Name(kMonths, &f.month) && c.Lit(" "))) return std::nullopt;
  c.Lit(" ");  // a one-digit day is padded with a space
  if (!(c.Num12(&f.day) && c.Lit(" ") && Clock(c, &f) && c.Lit(" ") && c.Digits(4, &year) && c.Done())) {
    return std::nullopt;
  }
  f.year = year;
  return ToUnix(f);
}

}  // namespace

std::string FormatHTTPDate(std::int64_t t) {
  // Division truncates toward zero, so negative times need correcting. For t = -1, days is 0 and
  // secs is -1, which adjust to day -1 and 86399 seconds: Wed, 31 Dec 1969 23:59:59 GMT.
  std::int64_t days = t / 86400;
  std::int64_t secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  // Adding 11 before the final modulo keeps the index non-negative for negative days: day 0 gives
  // 4 (Thu), and day -1 gives 3 (Wed).
  const auto wd = static_cast<std::size_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3s, %02u %.3s %04lld %02d:%02d:%02d GMT", kShortDays[wd].data(), d,
                kMonths[m - 1].data(), static_cast<long long>(y), static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

std::optional<std::int64_t> ParseHTTPDate(std::string_view s) {
  // A string matching none of the forms yields nullopt from ParseANSIC.
  if (auto t = ParseRFC1123(s)) return t;
  if (auto t = ParseRFC850(s)) return t;
  return ParseANSIC(s);
}

}  // namespace orventa::http
