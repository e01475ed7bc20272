// Mutual exclusion by name: holders of the same key take turns, different
// keys never wait for each other. Entries exist only while held.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

namespace orventa::media {

class keyedMutex {
 public:
  class guard {
   public:
    guard(keyedMutex& m, std::string key) : m_(&m), key_(std::move(key)) {}
    guard(guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), key_(std::move(o.key_)) {}
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;
    guard& operator=(guard&&) = delete;
    ~guard() {
      if (m_ != nullptr) m_->unlock(key_);
    }

   private:
    keyedMutex* m_;
    std::string key_;
  };

  // Waits until no one holds key, then holds it until the guard goes.
  [[nodiscard]] guard lock(std::string key) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !held_.contains(key); });
    held_.insert(key);
    return guard(*this, std::move(key));
  }

 private:
  void unlock(const std::string& key) {
    {
      std::lock_guard l(mu_);
      held_.erase(key);
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_set<std::string> held_;
};

}  // namespace orventa::media
