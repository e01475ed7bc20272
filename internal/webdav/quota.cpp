/*
 * Caches each user's byte total for at most kMaxAge: Used serves or recomputes it, Add adjusts a
 * known figure, and Invalidate forgets it.
 */
#include "internal/webdav/quota.h"

namespace orventa::webdav {

// Entries are never removed, so the reference stays usable after mu_ is released.
davUsage::Entry& davUsage::entry(std::int64_t user) {
  std::lock_guard lk(mu_);
  auto& e = entries_[user];
  if (!e) e = std::make_unique<Entry>();
  return *e;
}

Result<std::int64_t> davUsage::Used(std::int64_t user, const std::function<Result<std::int64_t>()>& walk) {
  Entry& e = entry(user);
  // A second request waiting here finds the figure the first one stored and skips its own walk.
  std::lock_guard walkLock(e.walking);
  {
    std::lock_guard lk(mu_);
    if (e.known && Clock::now() - e.at < kMaxAge) return e.bytes;
  }
  auto bytes = walk();
  if (!bytes) return bytes;
  std::lock_guard lk(mu_);
  e.known = true;
  e.bytes = *bytes;
  e.at = Clock::now();
  return *bytes;
}

void davUsage::Add(std::int64_t user, std::int64_t delta) {
  Entry& e = entry(user);
  std::lock_guard lk(mu_);
  if (!e.known) return;
  e.bytes += delta;
  if (e.bytes < 0) e.bytes = 0;
}

void davUsage::Invalidate(std::int64_t user) {
  Entry& e = entry(user);
  std::lock_guard lk(mu_);
  e.known = false;
}

}  // namespace orventa::webdav
