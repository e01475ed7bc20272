/*
 * Tests of AccessLog against a temporary stdio file: lines are added, then the file is read back
 * and compared. The cases cover direct writes, delayed batches, batches forced by size, the
 * destructor's final write and concurrent writers.
 */
#include "internal/http/access_log.h"

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orventa::http {
namespace {

using namespace std::chrono_literals;

// What has reached the file so far.
std::string Written(std::FILE* f) {
  std::fflush(f);
  std::string out;
  char buf[4096];
  std::rewind(f);
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // The log writes through the same update stream; seeking to the end is the positioning call C
  // requires between reading and writing, and places those writes after what is there.
  std::fseek(f, 0, SEEK_END);
  return out;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string Line(int i) { return "line " + std::to_string(i) + "\n"; }

// Every line reaches the file once, in order, whether it goes out at once,
// after the delay, because enough lines wait, or when the log ends.
TEST(AccessLogTest, EveryLineOnceInOrder) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    int lines;
  };
  // 20000 lines come to 208,890 bytes, over three times the 64 KiB limit, so Add writes batches
  // itself; the 10 s delay never elapses, and the destructor writes the remainder.
  const Case cases[] = {
      {"at once", 0ms, 10},
      {"batched, a few lines", 50ms, 10},
      {"batched, more than a batch holds", 10s, 20000},
  };
  for (const Case& tc : cases) {
    std::unique_ptr<std::FILE, FileCloser> f(std::tmpfile());
    ASSERT_TRUE(f) << tc.name;
    std::string expected;
    {
      AccessLog log(f.get(), tc.delay);
      for (int i = 0; i < tc.lines; ++i) {
        log.Add(Line(i));
        expected += Line(i);
      }
      // Only with zero delay must the lines already be in the file; batched lines may wait until
      // the destructor.
      if (tc.delay.count() == 0) {
        EXPECT_EQ(Written(f.get()), expected) << tc.name;
      }
    }
    EXPECT_EQ(Written(f.get()), expected) << tc.name;
  }
}

TEST(AccessLogTest, LineWaitsAtMostTheDelay) {
  std::unique_ptr<std::FILE, FileCloser> f(std::tmpfile());
  ASSERT_TRUE(f);
  AccessLog log(f.get(), 50ms);
  log.Add(Line(1));
  // The 10 s bound only keeps a stuck flusher from hanging the test; the line is expected after
  // about 50 ms.
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::string got;
  while ((got = Written(f.get())).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(got, Line(1));
  log.Add(Line(2));
  log.Flush();
  EXPECT_EQ(Written(f.get()), Line(1) + Line(2));
}

TEST(AccessLogTest, ManyWritersLoseNoLine) {
  std::unique_ptr<std::FILE, FileCloser> f(std::tmpfile());
  ASSERT_TRUE(f);
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;
  {
    AccessLog log(f.get(), 20ms);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) log.Add("w" + std::to_string(t) + " " + std::to_string(i) + "\n");
      });
    }
    for (auto& w : writers) w.join();
  }
  const std::string text = Written(f.get());
  // Each writer's lines arrive whole and in its own order.
  std::vector<int> next(kThreads, 0);
  std::size_t pos = 0;
  int total = 0;
  // Each line reads "w<thread> <index>"; next[t] is the index expected from thread t, so a lost,
  // doubled, split or reordered line fails.
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(pos, end - pos);
    const std::size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const int t = std::stoi(line.substr(1, space - 1));
    ASSERT_EQ(std::stoi(line.substr(space + 1)), next[t]) << line;
    ++next[t];
    ++total;
    pos = end + 1;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
}  // namespace orventa::http
