/*
 * Checks the meta layer's time text helpers. The format functions must write Unix times as UTC
 * text ending in Z, and the Now forms must follow the same shapes. The parse functions must read
 * such text back, turn numeric offsets into UTC and reject anything that strays from the exact
 * form.
 */
#include <gtest/gtest.h>

#include <regex>

#include "internal/meta/db.h"

namespace orventa::meta {
namespace {

TEST(TimeFormat, WholeSeconds) {
  struct Case {
    std::int64_t secs;
    const char* want;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1735787045, "2025-01-02T03:04:05Z"},
      {951782400, "2000-02-29T00:00:00Z"},  // leap day
      {-1, "1969-12-31T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimeSeconds(c.secs), c.want) << c.secs;
}

TEST(TimeFormat, FractionDropsTrailingZeros) {
  constexpr std::int64_t base = 1735787045LL * 1'000'000'000;
  struct Case {
    std::int64_t nanos;
    const char* want;
  };
  // The fraction is printed with up to nine digits and then loses its trailing zeros, so
  // 123'400'000 becomes ".1234". Negative counts borrow from the earlier second, so -500'000'000
  // is 23:59:59.5 of the day before the epoch.
  const Case cases[] = {
      {base, "2025-01-02T03:04:05Z"},
      {base + 123'400'000, "2025-01-02T03:04:05.1234Z"},
      {base + 100'000'000, "2025-01-02T03:04:05.1Z"},
      {base + 1, "2025-01-02T03:04:05.000000001Z"},
      {base + 999'999'999, "2025-01-02T03:04:05.999999999Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-500'000'000, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimeNanos(c.nanos), c.want) << c.nanos;
}

TEST(TimeFormat, NowForms) {
  EXPECT_TRUE(std::regex_match(NowSeconds(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)"))) << NowSeconds();
  // The fraction is either absent or ends in a nonzero digit, which matches the trimming that
  // FormatTimeNanos does.
  EXPECT_TRUE(std::regex_match(NowNanos(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d*[1-9])?Z)")))
      << NowNanos();
}

TEST(TimeParse, Valid) {
  struct Case {
    const char* text;
    std::int64_t secs;
  };
  // The seconds parse drops any fraction, even one with twelve digits. An offset is subtracted, so
  // 04:04:05+01:00 is 03:04:05Z. The fraction is floored, not cut toward zero, so 23:59:59.5
  // before the epoch gives -1.
  const Case cases[] = {
      {"2025-01-02T03:04:05Z", 1735787045},
      {"2025-01-02T03:04:05.1234Z", 1735787045},
      {"2025-01-02T03:04:05.999999999999Z", 1735787045},
      {"2025-01-02T04:04:05+01:00", 1735787045},
      {"2025-01-01T22:34:05-04:30", 1735787045},
      {"1969-12-31T23:59:59.5Z", -1},
      {"2000-02-29T00:00:00Z", 951782400},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTimeSeconds(c.text), c.secs) << c.text;
  EXPECT_EQ(ParseTimeNanos("2025-01-02T03:04:05.1234Z"), 1735787045LL * 1'000'000'000 + 123'400'000);
  // Round trips must be exact, including for a negative count.
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{1735787045123456789}, std::int64_t{-1}}) {
    EXPECT_EQ(ParseTimeNanos(FormatTimeNanos(n)), n);
  }
}

TEST(TimeParse, Malformed) {
  // Rejected forms include a missing or lowercase zone letter, a space separator, month 13, 29
  // February in 2025, hour 24, second 60, an empty fraction, text after the zone, an offset
  // without a colon, an unpadded month and a signed year.
  for (const char* text : {"", "2025-01-02", "2025-01-02T03:04:05", "2025-01-02 03:04:05Z", "2025-13-02T03:04:05Z",
                           "2025-02-29T03:04:05Z", "2025-01-32T03:04:05Z", "2025-01-02T24:00:00Z",
                           "2025-01-02T03:60:00Z", "2025-01-02T03:04:60Z", "2025-01-02T03:04:05.Z",
                           "2025-01-02T03:04:05Zjunk", "2025-01-02T03:04:05+0100", "2025-1-02T03:04:05Z",
                           "+025-01-02T03:04:05Z", "2025-01-02T03:04:05z"}) {
    EXPECT_EQ(ParseTimeSeconds(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace orventa::meta
