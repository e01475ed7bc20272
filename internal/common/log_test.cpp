/*
 * Tests Format's placeholder rules, the log prefix and newline handling, that concurrent WriteTo
 * calls never interleave, and that Fatalf prints before exiting with status 1. The concurrency
 * test writes to an unlinked temporary file, then parses every line back.
 */
#include "internal/common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace orventa {
namespace {

TEST(Format, Placeholders) {
  EXPECT_EQ(Format("no args"), "no args");
  EXPECT_EQ(Format("Orventa starting on :{}", std::string("8080")), "Orventa starting on :8080");
  EXPECT_EQ(Format("user {}: {}", 42, Error("boom")), "user 42: boom");
  EXPECT_EQ(Format("{} {} {}", true, 'x', std::int64_t{-7}), "true x -7");
  EXPECT_EQ(Format("{}", std::filesystem::path("data/files")), "data/files");
  EXPECT_EQ(Format("{{literal}} {}", "v"), "{literal} v");
  // A missing argument leaves "{}" in place, and an extra argument is dropped instead of failing.
  EXPECT_EQ(Format("{} and {}", "one"), "one and {}");
  EXPECT_EQ(Format("{}", "a", "b"), "a");
  // A lone "{" at the end, with nothing after it, is copied literally.
  EXPECT_EQ(Format("{}%v{", 1), "1%v{");
  EXPECT_EQ(Format("{}", std::string_view("view")), "view");
  EXPECT_EQ(Format("{}", 2.5), "2.5");
  EXPECT_EQ(Format("{}", 18446744073709551615ull), "18446744073709551615");
}

TEST(Log, PrefixIsLocalDateAndTime) {
  // The expected text is built with strftime from the same local time, so the test holds in any
  // time zone.
  const std::time_t t = 1735787045;  // some instant
  std::tm tm{};
  localtime_r(&t, &tm);
  char want[32];
  std::strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S ", &tm);
  EXPECT_EQ(log::Prefix(t), want);
}

TEST(Log, LineEndsWithOneNewline) {
  const std::string a = log::Line(0, "bye");
  const std::string b = log::Line(0, "bye\n");
  EXPECT_EQ(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} bye\n)")));
  // Even an empty text gets a newline, because the prefix always ends in a space.
  EXPECT_EQ(log::Line(0, ""), log::Prefix(0) + "\n");
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(Log, ConcurrentLinesStayWhole) {
  char name[] = "/tmp/orventa-log-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  const std::string payload(10000, 'x');  // longer than one pipe buffer write
  std::vector<std::thread> threads;
  // 4 threads times 20 lines gives the 80 lines counted at the end.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) log::WriteTo(fd, Format("t{} {}", t, payload));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  const std::string all = ReadAll(fd);
  ::close(fd);
  std::size_t lines = 0;
  std::size_t pos = 0;
  const std::regex prefix_re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t[0-3] )");
  // head is the prefix plus "tN ": 20 + 3 = 23 characters, because Prefix has the same width for
  // every four-digit year.
  const std::size_t head = log::Prefix(0).size() + 3;
  while (pos < all.size()) {
    const std::size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = all.substr(pos, nl - pos);
    // A line of any other length would mean text from two calls was mixed or split.
    ASSERT_EQ(line.size(), head + payload.size());
    EXPECT_TRUE(std::regex_match(line.substr(0, head), prefix_re));
    EXPECT_EQ(line.substr(head), payload);
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 80u);
}

TEST(LogDeathTest, FatalfLogsAndExitsWithOne) {
  // EXPECT_EXIT matches the last argument as a regular expression against the child's standard
  // error.
  EXPECT_EXIT(log::Fatalf("failed to open database: {}", Error("unable to open database file")),
              ::testing::ExitedWithCode(1), "failed to open database: unable to open database file");
}

}  // namespace
}  // namespace orventa
