#include "internal/storage/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orventa::storage {
namespace {

constexpr std::size_t MiB = 1u << 20;

TEST(BufferPoolTest, KeepsGivenBackBuffersForTakersOfTheSameSize) {
  BufferPool pool(3 * MiB);
  char* first = nullptr;
  {
    auto b = pool.Take(2 * MiB);
    ASSERT_NE(b, nullptr);
    std::memset(b.get(), 'x', 2 * MiB);  // writable throughout
    first = b.get();
  }
  EXPECT_EQ(pool.Kept(), 2 * MiB);
  // Another size is made anew; the kept one waits for its size.
  auto other = pool.Take(1 * MiB);
  EXPECT_EQ(pool.Kept(), 2 * MiB);
  auto again = pool.Take(2 * MiB);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(pool.Kept(), 0u);
}

TEST(BufferPoolTest, KeepsNoMoreThanItsBound) {
  BufferPool pool(3 * MiB);
  {
    auto a = pool.Take(2 * MiB);
    auto b = pool.Take(2 * MiB);
    auto small = pool.Take(4096);  // from the heap, never kept
  }
  EXPECT_EQ(pool.Kept(), 2 * MiB);
  // Buffers out and kept share the bound: a new one pushes kept ones out.
  {
    auto a = pool.Take(1 * MiB);
    EXPECT_EQ(pool.Kept(), 2 * MiB);
    auto b = pool.Take(1 * MiB);
    EXPECT_EQ(pool.Kept(), 0u);
  }
  EXPECT_EQ(pool.Kept(), 2 * MiB);
  BufferPool none(0);
  { auto a = none.Take(2 * MiB); }
  EXPECT_EQ(none.Kept(), 0u);
}

}  // namespace
}  // namespace orventa::storage
