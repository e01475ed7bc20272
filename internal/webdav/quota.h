// The bytes in each user's tree, for the quota properties. Walking a tree
// costs time in proportion to its size, so the figure is kept: WebDAV writes
// adjust it as they happen, and since the other ways into the tree (uploads
// and deletions through the file endpoints) do not report here, it is taken
// afresh once it is older than kMaxAge.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "internal/common/error.h"

namespace orventa::webdav {

class davUsage {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kMaxAge = std::chrono::minutes(5);

  // The user's figure; walk computes it when there is none or it is stale.
  // Concurrent requests of one user wait for a single walk.
  Result<std::int64_t> Used(std::int64_t user, const std::function<Result<std::int64_t>()>& walk);
  // A write changed the tree by delta bytes.
  void Add(std::int64_t user, std::int64_t delta);
  // A change too large to follow: the next request walks again.
  void Invalidate(std::int64_t user);

 private:
  struct Entry {
    std::mutex walking;
    bool known = false;
    std::int64_t bytes = 0;
    Clock::time_point at{};
  };
  Entry& entry(std::int64_t user);

  std::mutex mu_;  // guards the map and every Entry's known/bytes/at
  std::map<std::int64_t, std::unique_ptr<Entry>> entries_;
};

}  // namespace orventa::webdav
