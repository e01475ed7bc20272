/*
 * Tests FormatHTTPDate against fixed Unix times, including a negative one and a leap day. Tests
 * ParseHTTPDate on each accepted form, on lower-case names and on rejected inputs such as a
 * missing zone, a one-digit day, a trailing space and out-of-range fields. A round-trip test feeds
 * the formatter's output back into the parser.
 */
#include "internal/http/http_date.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace orventa::http {
namespace {

TEST(HTTPDateTest, Format) {
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // -1 checks that a time before the epoch lands on the last second of the previous day rather
  // than being rounded toward zero.
  EXPECT_EQ(FormatHTTPDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(FormatHTTPDate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
}

TEST(HTTPDateTest, Parse) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> want;
  };
  // The two-digit years of the RFC 850 form land where the expected values put them: 94 and 70 in
  // the 1900s, 69 at 1969 and 00 at 2000. That form also takes UTC as its zone.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"sun, 06 nov 1994 08:49:37 GMT", 784111777},
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},  // the day name is not checked
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Thursday, 01-Jan-70 00:00:00 UTC", 0},
      {"Wednesday, 31-Dec-69 23:59:59 GMT", -1},
      {"Tuesday, 29-Feb-00 00:00:00 GMT", 951782400},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 6 08:49:37 1994", 784111777},
      {"Tue Feb 29 00:00:00 2000", 951782400},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Thu, 29 Feb 2001 00:00:00 GMT", std::nullopt},
      {"Thu, 31 Apr 2001 00:00:00 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHTTPDate(c.in), c.want) << c.in;
}

TEST(HTTPDateTest, RoundTrip) {
  // 86399 is the last second of the first day (24 * 3600 - 1), so the time-of-day fields reach
  // their upper ends.
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{86399}, std::int64_t{1700000000}, std::int64_t{253402300799}}) {
    EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(t)), t) << t;
  }
}

}  // namespace
}  // namespace orventa::http
