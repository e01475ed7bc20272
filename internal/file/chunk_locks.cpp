/*
 * Hands out one mutex per user and upload id. lockForUpload counts the caller as a user of the
 * entry while holding the registry mutex, and only then waits on the entry's own mutex. The
 * returned lock's destructor calls release, which unlocks the entry and erases it once the count
 * reaches zero for an ended session.
 */
#include "internal/file/chunk_locks.h"

#include <utility>

namespace orventa::file {

// The moved-from lock keeps a null entry, so only the new owner releases it.
uploadLockRegistry::lock::lock(lock&& o) noexcept
    : reg_(o.reg_), key_(std::move(o.key_)), e_(std::exchange(o.e_, nullptr)), ended_(o.ended_) {}

uploadLockRegistry::lock::~lock() {
  if (e_ != nullptr) reg_->release(key_, e_, ended_);
}

std::string uploadLockRegistry::keyOf(std::int64_t user, std::string_view uploadID) {
  // User 7 and id "ab…" give the key "7:ab…", so equal ids of different users get separate
  // entries.
  std::string key = std::to_string(user);
  key += ':';
  key += uploadID;
  return key;
}

uploadLockRegistry::lock uploadLockRegistry::lockForUpload(std::int64_t user, std::string_view uploadID) {
  std::string key = keyOf(user, uploadID);
  entry* e = nullptr;
  {
    std::lock_guard g(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_unique<entry>();
    e = slot.get();
    ++e->users;
  }
  // Counted as a user before waiting: the entry cannot vanish meanwhile.
  e->mu.lock();
  return lock(this, std::move(key), e);
}

void uploadLockRegistry::release(const std::string& key, entry* e, bool ended) {
  // The entry mutex is unlocked before the registry mutex is taken, so a thread that holds the
  // registry mutex never waits on an entry.
  e->mu.unlock();
  std::lock_guard g(mu_);
  // The flag sticks: a later holder that does not end the session cannot undo an earlier end.
  if (ended) e->ended = true;
  if (--e->users == 0 && e->ended) entries_.erase(key);
}

std::size_t uploadLockRegistry::size() const {
  std::lock_guard g(mu_);
  return entries_.size();
}

std::size_t uploadLockRegistry::users(std::int64_t user, std::string_view uploadID) const {
  std::lock_guard g(mu_);
  auto it = entries_.find(keyOf(user, uploadID));
  return it == entries_.end() ? 0 : it->second->users;
}

}  // namespace orventa::file
