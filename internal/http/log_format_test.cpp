/*
 * Checks the access-log helpers. FormatDuration picks a unit by size, AppendQuoted wraps text in
 * quotes with escapes, and AccessLogLine lays out fixed-width columns after an "[ORVENTA]" prefix
 * and a timestamp.
 */
#include "internal/http/log_format.h"

#include <regex>

#include <gtest/gtest.h>

namespace orventa::http {
namespace {

using namespace std::chrono_literals;

TEST(LogFormatTest, FormatDuration) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Below a microsecond, whole nanoseconds are shown; above that, each unit keeps only the digits
  // it needs, so 1234ns gives "1.234µs" and 1500000ns gives "1.5ms". An hour or more spells out
  // every unit, so 3600s gives "1h0m0s".
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {1234ns, "1.234\u00b5s"},
      {1500000ns, "1.5ms"},
      {1234567ns, "1.234567ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {61s + 250ms, "1m1.25s"},
      {3600s, "1h0m0s"},
      {3723s, "1h2m3s"},
      {-1500ns, "-1.5\u00b5s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(LogFormatTest, AppendQuoted) {
  struct Case {
    std::string in;
    std::string want;
  };
  // In the last two cases, the three-byte sequence is copied as it stands, while the bytes 0xff
  // and 0xc3 in "bad\xff\xc3" come out hex-escaped, like control bytes.
  const Case cases[] = {
      {"/healthz", R"("/healthz")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"/\xe7\xac\x94", "\"/\xe7\xac\x94\""},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LogFormatTest, AccessLogLine) {
  std::string line = AccessLogLine(200, 1234567ns, "127.0.0.1", "GET", "/healthz");
  // The duration column is right-aligned to 14 characters: four spaces come before the
  // 10-character "1.234567ms". The address column is 16 wide.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[ORVENTA\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \|    1\.234567ms \|       127\.0\.0\.1 \| GET      "/healthz"\n)")))
      << line;

  // Widths count characters, so "µs" pads like any other unit.
  std::string micro = AccessLogLine(404, 5us, "::1", "PROPFIND", "/webdav/");
  EXPECT_NE(micro.find("| 404 |           5\u00b5s |             ::1 | PROPFIND  \"/webdav/\"\n"), std::string::npos)
      << micro;

  // Past a minute, whole seconds.
  std::string slow = AccessLogLine(200, 90s + 123ms, "1.2.3.4", "GET", "/");
  // FormatDuration alone would give "1m30.123s" here; the log line drops the fraction but keeps
  // the same 14-character column.
  EXPECT_NE(slow.find("|         1m30s |"), std::string::npos) << slow;
}

}  // namespace
}  // namespace orventa::http
