// MemoryBudget bounds the bytes that buffers of one kind hold across the
// whole server: a counting semaphore in bytes. Waiters are served in the
// order they came; a taker that already holds some never waits (TryTake),
// so one holding a grant cannot block one that holds none.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

#include "internal/common/context.h"
#include "internal/common/error.h"

namespace orventa::storage {

class MemoryBudget {
 public:
  // Bytes taken from a budget, given back when it is destroyed.
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr; }
    Grant& operator=(Grant&& o) noexcept;
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    ~Grant() { release(); }

   private:
    friend class MemoryBudget;
    Grant(MemoryBudget* b, std::size_t n) : budget_(b), bytes_(n) {}
    void release();
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  explicit MemoryBudget(std::size_t bytes) : total_(bytes), free_(bytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Waits until n bytes are free and no earlier waiter is left, then takes
  // them; fails when ctx ends first. More than the whole budget takes the
  // whole budget: one such buffer at a time.
  Result<Grant> Take(const Context& ctx, std::size_t n);
  // n bytes when they are free now and nobody waits; nothing otherwise.
  std::optional<Grant> TryTake(std::size_t n);

  std::size_t Total() const { return total_; }
  std::size_t Free() const;
  // Whether a Take is waiting: a holder of spare grants should give them
  // back rather than keep them for later.
  bool Waiting() const;

 private:
  void give(std::size_t n);

  const std::size_t total_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t free_;
  std::list<std::uint64_t> waiting_;  // in arrival order
  std::uint64_t nextWaiter_ = 0;
};

}  // namespace orventa::storage
