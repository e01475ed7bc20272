#include "internal/auth/ratelimit.h"

namespace orventa::auth {

RateLimiter::RateLimiter(int limit, std::chrono::nanoseconds window, NowFunc now)
    : limit_(limit), window_(window), now_(std::move(now)) {
  nextSweep_ = now_() + window_;
}

bool RateLimiter::Allow(const std::string& key) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  // An ended window behaves like a missing entry, so dropping such entries
  // once per window keeps the table to the clients of about two windows.
  if (now >= nextSweep_) sweep(now);
  rateLimitEntry& e = entries_[key];
  if (!e.resetAt || now >= *e.resetAt) {
    e.count = 0;
    e.resetAt = now + window_;
  }
  ++e.count;
  return e.count <= limit_;
}

void RateLimiter::Forgive(const std::string& key) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.resetAt || now >= *it->second.resetAt) return;
  if (it->second.count > 0) --it->second.count;
}

void RateLimiter::sweep(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return !kv.second.resetAt || now >= *kv.second.resetAt; });
  nextSweep_ = now + window_;
}

std::size_t RateLimiter::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

http::HandlerFunc RateLimiter::Handler() {
  return [this](http::Context& c) {
    if (!Allow(c.ClientIP())) c.AbortWithError(429, kTooManyRequests);
  };
}

}  // namespace orventa::auth
