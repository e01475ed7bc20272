#include "internal/auth/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orventa::auth {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  RateLimiter::Clock::time_point now{std::chrono::hours(1)};
  RateLimiter::NowFunc Func() {
    return [this] { return now; };
  }
};

TEST(RateLimiter, FixedWindowPerKey) {
  FakeClock clock;
  RateLimiter rl(3, 1min, clock.Func());
  EXPECT_TRUE(rl.Allow("1.2.3.4"));
  clock.now += 10s;
  EXPECT_TRUE(rl.Allow("1.2.3.4"));
  EXPECT_TRUE(rl.Allow("1.2.3.4"));
  EXPECT_FALSE(rl.Allow("1.2.3.4"));
  EXPECT_TRUE(rl.Allow("5.6.7.8")) << "keys are counted apart";

  // Refused requests still count but never move the end of the window,
  // which stays one minute after the first request.
  clock.now += 49s;
  EXPECT_FALSE(rl.Allow("1.2.3.4"));
  clock.now += 999ms;
  EXPECT_FALSE(rl.Allow("1.2.3.4"));
  clock.now += 1ms;
  EXPECT_TRUE(rl.Allow("1.2.3.4")) << "the first request after the window starts a new one";
  EXPECT_TRUE(rl.Allow("1.2.3.4"));
  EXPECT_TRUE(rl.Allow("1.2.3.4"));
  EXPECT_FALSE(rl.Allow("1.2.3.4"));
}

TEST(RateLimiter, CountingFailuresOnly) {
  // Allow() counts failed attempts, Exhausted() guards every attempt.
  FakeClock clock;
  RateLimiter rl(3, 1min, clock.Func());
  EXPECT_FALSE(rl.Exhausted("1.2.3.4")) << "an unknown key";
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(rl.Exhausted("1.2.3.4")) << i;
    rl.Allow("1.2.3.4");
    clock.now += 5s;
  }
  EXPECT_TRUE(rl.Exhausted("1.2.3.4"));
  EXPECT_TRUE(rl.Exhausted("1.2.3.4")) << "asking does not count";
  EXPECT_FALSE(rl.Exhausted("5.6.7.8"));
  clock.now += 44s;  // 59 s after the first failure
  EXPECT_TRUE(rl.Exhausted("1.2.3.4"));
  clock.now += 1s;
  EXPECT_FALSE(rl.Exhausted("1.2.3.4")) << "the window has ended";
  rl.Allow("1.2.3.4");
  EXPECT_FALSE(rl.Exhausted("1.2.3.4")) << "a new window counts from one";
}

TEST(RateLimiter, EndedWindowsAreDropped) {
  FakeClock clock;
  RateLimiter rl(1, 1min, clock.Func());
  for (int i = 0; i < 100; ++i) rl.Allow("10.0.0." + std::to_string(i));
  EXPECT_EQ(rl.Size(), 100u);
  clock.now += 61s;
  EXPECT_TRUE(rl.Allow("10.0.0.200"));
  EXPECT_EQ(rl.Size(), 1u);
  // Dropping changes no answer: an active window survives a sweep.
  EXPECT_FALSE(rl.Allow("10.0.0.200"));
  clock.now += 61s;
  EXPECT_TRUE(rl.Allow("10.0.0.201"));
  EXPECT_TRUE(rl.Allow("10.0.0.200"));
}

TEST(RateLimiter, ConcurrentRequestsGetDistinctCounts) {
  RateLimiter rl(50);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (rl.Allow("::1")) ++admitted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 50);
}

}  // namespace
}  // namespace orventa::auth
