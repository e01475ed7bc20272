/*
 * Holds WebDAV write locks in memory, one token-keyed table per user, behind a single mutex. Every
 * public method takes mu_ and goes through liveTable, which prunes that user's expired locks
 * first, so expiry needs no timer. Create rejects overlap with the user's own locks, Refresh and
 * Unlock require the lock to cover the given path, and CheckWrite decides which locks stand in the
 * way of a change. Tokens are version-4 UUID URNs built from getrandom bytes, and parseDavTimeout
 * turns a Timeout header into seconds.
 */
#include "internal/webdav/locks.h"

#include <sys/random.h>

#include <charconv>
#include <cstdio>
#include <limits>

#include "internal/webdav/file_system.h"

namespace orventa::webdav {

// The root itself is always covered; paths below it are covered only with depth infinity. In the
// tests, "ab" is not covered by "a", while a lock on "" covers "x/y".
bool davLock::Covers(std::string_view path) const {
  if (path == root) return true;
  return infinite && davWithin(path, root);
}

// Clamped at 0 once past expiry. Example: a lock set at t0 with 60 s, asked at t0+50, gives 10.
std::int64_t davLock::SecondsLeft(std::chrono::steady_clock::time_point now) const {
  if (timeout == kDavInfiniteTimeout) return kDavInfiniteTimeout;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(expires - now).count();
  return left < 0 ? 0 : left;
}

std::string newLockToken() {
  unsigned char b[16];
  std::size_t got = 0;
  // Loops until all 16 bytes are filled, retrying after short reads and errors.
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // Sets the version nibble to 4 and the variant bits to 10.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[64];
  std::snprintf(out, sizeof out,
                "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// The first well-formed entry wins, and malformed entries are skipped.
std::optional<std::int64_t> parseDavTimeout(std::string_view header) {
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "Infinite") return kDavInfiniteTimeout;
    if (item.starts_with("Second-")) {
      std::string_view digits = item.substr(7);
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // On overflow, from_chars still consumes every digit, so the clamp below is reached:
      // "Second-99999999999999999999" gives 4294967295.
      if (digits.empty() || p != digits.data() + digits.size()) continue;
      // The largest value the header may carry is 2^32 - 1.
      constexpr std::uint64_t kMax = 0xffffffffULL;
      if (ec == std::errc::result_out_of_range || v > kMax) v = kMax;
      return static_cast<std::int64_t>(v);
    }
  }
  return std::nullopt;
}

davLockSystem::Table& davLockSystem::liveTable(std::int64_t user) {
  // operator[] creates an empty table for a user not seen before.
  Table& t = tables_[user];
  const Clock::time_point now = now_();
  for (auto it = t.begin(); it != t.end();) {
    // A lock is gone at exactly its expiry instant (<=).
    if (it->second.timeout != kDavInfiniteTimeout && it->second.expires <= now) {
      it = t.erase(it);
    } else {
      ++it;
    }
  }
  return t;
}

namespace {

void setExpiry(davLock& l, std::int64_t timeout, std::chrono::steady_clock::time_point now) {
  l.timeout = timeout;
  if (timeout != kDavInfiniteTimeout) l.expires = now + std::chrono::seconds(timeout);
}

}  // namespace

Result<davLock> davLockSystem::Create(std::int64_t user, davLock proposal) {
  std::lock_guard lk(mu_);
  Table& t = liveTable(user);
  for (const auto& [token, l] : t) {
    // Two locks overlap when one's scope includes the other's root.
    const bool overlap = l.Covers(proposal.root) || proposal.Covers(l.root);
    if (overlap && (l.exclusive || proposal.exclusive)) return Fail(ErrDavLocked);
  }
  // Checked after the conflict scan, so a conflicting request reports ErrDavLocked even at the
  // limit.
  if (t.size() >= kMaxLocksPerUser) return Fail(ErrDavTooManyLocks);
  proposal.token = newLockToken();
  setExpiry(proposal, proposal.timeout, now_());
  t.emplace(proposal.token, proposal);
  return proposal;
}

Result<davLock> davLockSystem::Refresh(std::int64_t user, std::string_view token, std::string_view path,
                                       std::int64_t timeout) {
  std::lock_guard lk(mu_);
  Table& t = liveTable(user);
  auto it = t.find(token);
  if (it == t.end() || !it->second.Covers(path)) return Fail(ErrDavNoSuchLock);
  // The new timeout counts from now rather than adding to the old one, and it may turn a finite
  // lock infinite or the reverse.
  setExpiry(it->second, timeout, now_());
  return it->second;
}

Status davLockSystem::Unlock(std::int64_t user, std::string_view token, std::string_view path) {
  std::lock_guard lk(mu_);
  Table& t = liveTable(user);
  auto it = t.find(token);
  if (it == t.end() || !it->second.Covers(path)) return Fail(ErrDavNoSuchLock);
  t.erase(it);
  return Ok();
}

std::optional<davLock> davLockSystem::Find(std::int64_t user, std::string_view token) {
  std::lock_guard lk(mu_);
  Table& t = liveTable(user);
  auto it = t.find(token);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::vector<davLock> davLockSystem::Covering(std::int64_t user, std::string_view path) {
  std::lock_guard lk(mu_);
  std::vector<davLock> out;
  for (const auto& [token, l] : liveTable(user)) {
    if (l.Covers(path)) out.push_back(l);
  }
  return out;
}

Status davLockSystem::CheckWrite(std::int64_t user, std::string_view path, bool deep, bool membership,
                                 const std::set<std::string>& tokens) {
  std::lock_guard lk(mu_);
  const std::string parent = davParent(path);
  // Roots of the locks in the way, with whether one of their tokens came.
  std::map<std::string, bool> roots;
  for (const auto& [token, l] : liveTable(user)) {
    // A lock is in the way if it covers path, if it lies below path in a deep change, or if it
    // sits on the parent when membership changes. An empty path has no parent to check.
    const bool inWay = l.Covers(path) || (deep && davWithin(l.root, path)) ||
                       (membership && !path.empty() && l.root == parent);
    if (!inWay) continue;
    // roots[l.root] inserts false first, so a root stays unsatisfied until one of its locks'
    // tokens appears.
    roots[l.root] = roots[l.root] || tokens.contains(token);
  }
  for (const auto& [root, satisfied] : roots) {
    if (!satisfied) return Fail(ErrDavLocked);
  }
  return Ok();
}

void davLockSystem::RemoveBelow(std::int64_t user, std::string_view path) {
  std::lock_guard lk(mu_);
  Table& t = liveTable(user);
  for (auto it = t.begin(); it != t.end();) {
    if (davWithin(it->second.root, path)) {
      it = t.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace orventa::webdav
