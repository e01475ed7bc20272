// The per-session locks of the resumable upload: requests of one session
// run one at a time, requests of different sessions in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orventa::file {

class uploadLockRegistry {
  struct entry;

 public:
  // A session's mutex, held until the lock goes out of scope.
  class lock {
   public:
    lock(lock&& o) noexcept;
    lock& operator=(lock&&) = delete;
    lock(const lock&) = delete;
    ~lock();
    // The session is over (completed or cancelled): its entry leaves the
    // registry once no request holds or waits for it any more.
    void endSession() { ended_ = true; }

   private:
    friend class uploadLockRegistry;
    lock(uploadLockRegistry* reg, std::string key, entry* e) : reg_(reg), key_(std::move(key)), e_(e) {}
    uploadLockRegistry* reg_;
    std::string key_;
    entry* e_;
    bool ended_ = false;
  };

  uploadLockRegistry() = default;
  uploadLockRegistry(const uploadLockRegistry&) = delete;
  uploadLockRegistry& operator=(const uploadLockRegistry&) = delete;

  // Waits for the session's mutex and takes it.
  lock lockForUpload(std::int64_t user, std::string_view uploadID);

  // Sessions with an entry.
  std::size_t size() const;
  // Requests holding or waiting for the session's mutex.
  std::size_t users(std::int64_t user, std::string_view uploadID) const;

 private:
  // An entry lives while any request holds or waits for its mutex, so two
  // requests of one session always meet on the same mutex, even when a
  // completion ended the session while others were waiting.
  struct entry {
    std::mutex mu;
    std::size_t users = 0;  // holding or waiting
    bool ended = false;
  };
  static std::string keyOf(std::int64_t user, std::string_view uploadID);
  void release(const std::string& key, entry* e, bool ended);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<entry>> entries_;
};

}  // namespace orventa::file
