// WebDAV write locks, held in memory. Every user has a table of their own:
// one user's locks never block, and never show in, another user's
// requests, even on the same path. Expired locks vanish lazily.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace orventa::webdav {

inline const Error ErrDavLocked("resource is locked");
inline const Error ErrDavNoSuchLock("no such lock");
inline const Error ErrDavTooManyLocks("too many locks");

// Seconds value that stands for an infinite timeout.
inline constexpr std::int64_t kDavInfiniteTimeout = -1;

struct davLock {
  std::string token;      // "urn:uuid:..."
  std::string root;       // cleaned path the lock was taken on
  bool exclusive = true;
  bool infinite = true;   // depth infinity (else depth 0)
  bool collection = false;  // the root is a collection (for its URL)
  std::string owner;      // the client's owner element, self-contained XML
  std::int64_t timeout = kDavInfiniteTimeout;  // seconds as granted
  std::chrono::steady_clock::time_point expires{};  // unused when infinite

  // Whether the lock's scope includes path.
  bool Covers(std::string_view path) const;
  // Seconds left ("Infinite" is kDavInfiniteTimeout).
  std::int64_t SecondsLeft(std::chrono::steady_clock::time_point now) const;
};

class davLockSystem {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxLocksPerUser = 4096;

  // Takes a new lock with a fresh token, or fails with ErrDavLocked when it
  // conflicts with a lock the user already holds.
  Result<davLock> Create(std::int64_t user, davLock proposal);
  // Renews the timeout of the lock with that token if it covers path.
  Result<davLock> Refresh(std::int64_t user, std::string_view token, std::string_view path, std::int64_t timeout);
  // Removes the lock with that token if it covers path.
  Status Unlock(std::int64_t user, std::string_view token, std::string_view path);
  // The lock with that token, if it is live.
  std::optional<davLock> Find(std::int64_t user, std::string_view token);

  // Locks whose scope includes path.
  std::vector<davLock> Covering(std::int64_t user, std::string_view path);

  // Whether a change is allowed with the submitted tokens: a change of path
  // (of everything below it too when deep), and when membership is set also
  // of the member list of path's parent. Each lock standing in the way
  // needs its token, or for shared locks on one root the token of one of
  // them. Fails with ErrDavLocked.
  Status CheckWrite(std::int64_t user, std::string_view path, bool deep, bool membership,
                    const std::set<std::string>& tokens);

  // Drops every lock taken on path or below it.
  void RemoveBelow(std::int64_t user, std::string_view path);

  // For tests: a clock of one's own.
  void SetClockForTest(Clock::time_point (*now)()) { now_ = now; }

 private:
  using Table = std::map<std::string, davLock, std::less<>>;  // by token
  // The user's live locks; expired ones are dropped on the way. Caller
  // holds mu_.
  Table& liveTable(std::int64_t user);

  std::mutex mu_;
  std::map<std::int64_t, Table> tables_;
  Clock::time_point (*now_)() = &Clock::now;
};

// A new lock token: "urn:uuid:" and a random (version 4) UUID.
std::string newLockToken();

// The value of a Timeout header: the first well-formed entry ("Infinite" or
// "Second-N"), or nullopt when there is none.
std::optional<std::int64_t> parseDavTimeout(std::string_view header);

}  // namespace orventa::webdav
