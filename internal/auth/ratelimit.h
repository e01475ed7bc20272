// Fixed-window request limits per client address. Each limited route owns
// its limiter, so counts are never shared between routes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/http/context.h"

namespace orventa::auth {

// The answer's text, with 429, once a client is over its limit.
inline constexpr std::string_view kTooManyRequests = "too many requests, try again later";

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  explicit RateLimiter(int limit, std::chrono::nanoseconds window = std::chrono::minutes(1),
                       NowFunc now = [] { return Clock::now(); });
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // The filter: answers 429 once a client key has exceeded the limit in
  // its current window.
  http::HandlerFunc Handler();

  // Counts one request of the key; true when it is within the limit.
  bool Allow(const std::string& key);

  // Takes back one count of the key in its current window. Counting every
  // attempt with Allow() and forgiving those that succeed limits failures
  // only, and never lets more than the limit run at once.
  void Forgive(const std::string& key);

  // Entries held now (windows that ended are dropped from time to time).
  std::size_t Size();

 private:
  struct rateLimitEntry {
    int count = 0;
    std::optional<Clock::time_point> resetAt;
  };

  // Drops entries whose window has ended; caller holds mu_.
  void sweep(Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<std::string, rateLimitEntry> entries_;
  int limit_;
  std::chrono::nanoseconds window_;
  NowFunc now_;
  Clock::time_point nextSweep_;
};

}  // namespace orventa::auth
