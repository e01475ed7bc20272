// RFC 3339 time text in UTC, the one form every table stores.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "internal/meta/db.h"

namespace orventa::meta {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at the end of the year. Eras of 400 years
  // span 146097 days, and the final offset makes 1970-01-01 come out as 0. Tracing 1970-01-01: y =
  // 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civilFromDays(std::int64_t z) {
  // Inverse of daysFromCivil: it splits the day count into an era, a year of the era and a
  // March-based day of the year, then maps months back to 1 to 12, adding a year for January and
  // February.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Rounds toward negative infinity. For example, floorDiv(-1, 86400) is -1, so one second before
// the epoch formats as 1969-12-31T23:59:59, where plain division would give 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string formatWhole(std::int64_t secs) {
  const std::int64_t days = floorDiv(secs, 86400);
  const std::int64_t rem = secs - days * 86400;
  const Civil c = civilFromDays(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(c.year), c.month,
                c.day, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  return buf;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n digits at s[pos].
std::optional<unsigned> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return v;
}

bool at(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

}  // namespace

std::string FormatTimeSeconds(std::int64_t unix_seconds) { return formatWhole(unix_seconds) + "Z"; }

std::string FormatTimeNanos(std::int64_t unix_nanos) {
  // floorDiv keeps frac between 0 and 999999999 even for times before the epoch.
  const std::int64_t secs = floorDiv(unix_nanos, kNanosPerSecond);
  std::int64_t frac = unix_nanos - secs * kNanosPerSecond;
  std::string out = formatWhole(secs);
  if (frac != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string_view f(buf);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  out += 'Z';
  return out;
}

std::string NowSeconds() {
  using namespace std::chrono;
  return FormatTimeSeconds(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

std::string NowNanos() {
  using namespace std::chrono;
  return FormatTimeNanos(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

std::optional<std::int64_t> ParseTimeNanos(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  const auto year = digits(s, 0, 4);
  const auto month = digits(s, 5, 2);
  const auto day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2);
  const auto minute = digits(s, 14, 2);
  const auto second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !at(s, 4, '-') || !at(s, 7, '-') ||
      !at(s, 10, 'T') || !at(s, 13, ':') || !at(s, 16, ':')) {
    return std::nullopt;
  }
  // daysIn allows February 29 only in leap years, and a second of 60 is refused.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysIn(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (at(s, pos, '.')) {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = kNanosPerSecond / 10;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac += (s[pos] - '0') * scale;  // digits past nanoseconds add nothing
      scale /= 10;
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (at(s, pos, 'Z')) {
    ++pos;
  } else if (at(s, pos, '+') || at(s, pos, '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    const auto oh = digits(s, pos + 1, 2);
    const auto om = digits(s, pos + 4, 2);
    if (!oh || !om || !at(s, pos + 3, ':') || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is subtracted below, so 12:00+02:00 becomes 10:00 UTC.
    offset = sign * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any trailing text after the zone makes the whole string invalid.
  if (pos != s.size()) return std::nullopt;
  const std::int64_t secs = daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  return secs * kNanosPerSecond + frac;
}

std::optional<std::int64_t> ParseTimeSeconds(std::string_view text) {
  const auto nanos = ParseTimeNanos(text);
  if (!nanos) return std::nullopt;
  // Floors rather than truncates, so a fractional time before the epoch rounds down to the earlier
  // second.
  return floorDiv(*nanos, kNanosPerSecond);
}

}  // namespace orventa::meta
