/*
 * Tests RateLimiter against a settable clock: fixed windows per key, forgiving successes, the
 * periodic sweep of ended windows, and exact counting under concurrent callers.
 */
#include "internal/auth/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orventa::auth {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  // Starts one hour after the clock's epoch and moves only when a test adds to now.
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
  // At t0+59 s, still inside the window that ends at t0+60 s; t0+59.999 s is refused for the same
  // reason.
  EXPECT_FALSE(rl.Allow("1.2.3.4"));
  clock.now += 999ms;
  EXPECT_FALSE(rl.Allow("1.2.3.4"));
  clock.now += 1ms;
  // At exactly t0+60 s, now >= resetAt, so the count restarts at 1.
  EXPECT_TRUE(rl.Allow("1.2.3.4")) << "the first request after the window starts a new one";
  EXPECT_TRUE(rl.Allow("1.2.3.4"));
  EXPECT_TRUE(rl.Allow("1.2.3.4"));
  EXPECT_FALSE(rl.Allow("1.2.3.4"));
}

TEST(RateLimiter, ForgivingSuccessesCountsFailuresOnly) {
  FakeClock clock;
  RateLimiter rl(3, 1min, clock.Func());
  // Successes are forgiven and never use up the window.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(rl.Allow("1.2.3.4")) << i;
    rl.Forgive("1.2.3.4");
  }
  // Allow/Forgive pairs kept the count at 0, so three failures bring it to 3 and the fourth makes
  // 4, over the limit.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl.Allow("1.2.3.4")) << "failure " << i;
  EXPECT_FALSE(rl.Allow("1.2.3.4")) << "after three failures, every attempt is refused";
  EXPECT_FALSE(rl.Allow("1.2.3.4"));
  EXPECT_TRUE(rl.Allow("5.6.7.8")) << "other keys are not affected";
  rl.Forgive("9.9.9.9");  // an unknown key: nothing to take back
  EXPECT_TRUE(rl.Allow("9.9.9.9"));
  clock.now += 1min;
  EXPECT_TRUE(rl.Allow("1.2.3.4")) << "the window has ended";
  rl.Forgive("1.2.3.4");
  // The first call takes back this window's single count; the second finds 0 and leaves it.
  rl.Forgive("1.2.3.4");  // never below zero
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl.Allow("1.2.3.4"));
  EXPECT_FALSE(rl.Allow("1.2.3.4"));
}

TEST(RateLimiter, EndedWindowsAreDropped) {
  FakeClock clock;
  RateLimiter rl(1, 1min, clock.Func());
  for (int i = 0; i < 100; ++i) rl.Allow("10.0.0." + std::to_string(i));
  EXPECT_EQ(rl.Size(), 100u);
  // 61 s passes the first sweep time of t0+60 s, so all 100 ended entries are dropped before .200
  // is added.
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
  // 200 attempts against a limit of 50 within one real-clock minute; exactly 50 pass only if each
  // count is taken under the mutex.
  EXPECT_EQ(admitted.load(), 50);
}

}  // namespace
}  // namespace orventa::auth
