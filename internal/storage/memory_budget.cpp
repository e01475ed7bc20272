/*
 * Hands out byte grants from one fixed pool under one mutex. TryTake succeeds only when nothing
 * waits and the bytes are free now, while Take queues a ticket and loops until that ticket leads
 * with room or its context ends. A Grant returns its bytes through give, which wakes every waiter
 * to check again.
 */
#include "internal/storage/memory_budget.h"

#include <algorithm>
#include <chrono>

namespace orventa::storage {

namespace {

// How often a waiter looks at its context: cancellation is not signalled
// to the budget's condition variable.
constexpr std::chrono::milliseconds kCheckEvery{50};

}  // namespace

// Releases this grant's own bytes before adopting o's; o is left empty so its destructor gives
// nothing back twice.
MemoryBudget::Grant& MemoryBudget::Grant::operator=(Grant&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    o.budget_ = nullptr;
  }
  return *this;
}

void MemoryBudget::Grant::release() {
  if (budget_ != nullptr) budget_->give(bytes_);
  budget_ = nullptr;
}

void MemoryBudget::give(std::size_t n) {
  {
    std::lock_guard lock(mu_);
    free_ += n;
  }
  cv_.notify_all();
}

std::size_t MemoryBudget::Free() const {
  std::lock_guard lock(mu_);
  return free_;
}

bool MemoryBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return !waiting_.empty();
}

std::optional<MemoryBudget::Grant> MemoryBudget::TryTake(std::size_t n) {
  n = std::min(n, total_);
  std::lock_guard lock(mu_);
  if (!waiting_.empty() || free_ < n) return std::nullopt;
  free_ -= n;
  return Grant(this, n);
}

Result<MemoryBudget::Grant> MemoryBudget::Take(const Context& ctx, std::size_t n) {
  n = std::min(n, total_);
  std::unique_lock lock(mu_);
  const auto me = waiting_.insert(waiting_.end(), nextWaiter_++);
  for (;;) {
    // Only the head ticket may take, so a small later request never passes a larger earlier one.
    if (waiting_.begin() == me && free_ >= n) {
      free_ -= n;
      waiting_.erase(me);
      lock.unlock();
      cv_.notify_all();  // the next waiter may fit as well
      return Grant(this, n);
    }
    if (auto st = ctx.Err(); !st) {
      waiting_.erase(me);
      lock.unlock();
      // A leaving head may unblock the next ticket, which would otherwise sleep until the next
      // give or timeout.
      cv_.notify_all();
      return Fail(st.error());
    }
    cv_.wait_for(lock, kCheckEvery);
  }
}

}  // namespace orventa::storage
