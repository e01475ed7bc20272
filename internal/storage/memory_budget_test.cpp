#include "internal/storage/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace orventa::storage {
namespace {

using namespace std::chrono_literals;

TEST(MemoryBudgetTest, GrantsGiveBackWhatTheyTook) {
  MemoryBudget b(100);
  {
    auto a = b.TryTake(60);
    ASSERT_TRUE(a);
    EXPECT_FALSE(b.TryTake(41));
    auto c = b.TryTake(40);
    ASSERT_TRUE(c);
    EXPECT_EQ(b.Free(), 0u);
    MemoryBudget::Grant moved = std::move(*a);
    EXPECT_EQ(b.Free(), 0u);
  }
  EXPECT_EQ(b.Free(), 100u);
  // More than the whole budget is the whole budget.
  auto all = b.TryTake(1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(b.Free(), 0u);
}

TEST(MemoryBudgetTest, WaiterGetsFreedBytesBeforeLaterTakers) {
  MemoryBudget b(100);
  auto held = b.TryTake(80);
  ASSERT_TRUE(held);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto g = b.Take(Context::Background(), 50);
    EXPECT_TRUE(g);
    got = true;
  });
  // Once the waiter is queued, nobody slips past it, though 20 are free.
  for (int i = 0; i < 2000 && b.TryTake(10); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(b.TryTake(10));
  EXPECT_FALSE(got);
  held.reset();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(b.Free(), 100u);
}

TEST(MemoryBudgetTest, WaitEndsWithTheContext) {
  MemoryBudget b(10);
  auto held = b.TryTake(10);
  const auto start = std::chrono::steady_clock::now();
  auto g = b.Take(Context::Background().WithTimeout(100ms), 5);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(ErrDeadlineExceeded)) << g.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The one that gave up is out of the queue.
  held.reset();
  EXPECT_TRUE(b.TryTake(10));
}

}  // namespace
}  // namespace orventa::storage
