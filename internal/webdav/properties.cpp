/*
 * Holds each user's dead properties in memory, keyed by path, with a per-user byte total that
 * Apply checks against kMaxBytesPerUser. Every public method takes mu_ first, and the private
 * helpers assume it is held. Copy, Move and Remove act on a path and on everything below it, found
 * through the sorted path map. rebase renames each path from its old root to its new one.
 */
#include "internal/webdav/properties.h"

#include "internal/webdav/file_system.h"

namespace orventa::webdav {

namespace {

// p (at or below from) moved to to.
std::string rebase(std::string_view p, std::string_view from, std::string_view to) {
  // Example: p a/b/c, from a, to x. The part after a/ is b/c, and it is joined onto x. With from
  // empty (the top folder), the whole of p is kept.
  if (p == from) return std::string(to);
  return davJoin(to, from.empty() ? p : p.substr(from.size() + 1));
}

}  // namespace

std::size_t davDeadProps::sizeOf(const Props& p) {
  std::size_t n = 0;
  for (const auto& [name, value] : p) n += name.ns.size() + name.local.size() + value.size();
  return n;
}

std::vector<std::string> davDeadProps::subtree(const UserProps& u, std::string_view path) {
  std::vector<std::string> out;
  if (path.empty()) {
    for (const auto& [p, props] : u.byPath) out.push_back(p);
    return out;
  }
  // The path itself comes first, then its descendants. In the ordered map, keys starting with
  // path/ are contiguous from lower_bound on, so the scan stops at the first key without that
  // prefix. The slash keeps a/bc out of the subtree of a.
  if (u.byPath.contains(path)) out.emplace_back(path);
  const std::string prefix = std::string(path) + "/";
  for (auto it = u.byPath.lower_bound(prefix); it != u.byPath.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->first);
  }
  return out;
}

void davDeadProps::removeLocked(UserProps& u, std::string_view path) {
  for (const std::string& p : subtree(u, path)) {
    auto it = u.byPath.find(p);
    u.bytes -= sizeOf(it->second);
    u.byPath.erase(it);
  }
}

davDeadProps::Props davDeadProps::Get(std::int64_t user, std::string_view path) {
  std::lock_guard lk(mu_);
  auto u = users_.find(user);
  if (u == users_.end()) return {};
  auto it = u->second.byPath.find(path);
  return it == u->second.byPath.end() ? Props{} : it->second;
}

Status davDeadProps::Apply(std::int64_t user, std::string_view path, const std::vector<davPropChange>& changes) {
  std::lock_guard lk(mu_);
  UserProps& u = users_[user];
  auto it = u.byPath.find(path);
  // The changes are made on a copy, so a refused request leaves the stored properties untouched.
  Props next = it == u.byPath.end() ? Props{} : it->second;
  const std::size_t before = sizeOf(next);
  for (const davPropChange& ch : changes) {
    if (ch.remove) {
      next.erase(ch.name);
    } else {
      next[ch.name] = ch.value;
    }
  }
  const std::size_t after = sizeOf(next);
  // Only growth is checked, so a change that keeps or shrinks the size always passes, even above
  // the limit. Example: with 10 bytes free, replacing a 5-byte value by a 20-byte one adds 15 and
  // fails.
  if (after > before && u.bytes - before + after > kMaxBytesPerUser) return Fail(ErrDavPropsFull);
  u.bytes = u.bytes - before + after;
  // A path left with no properties is dropped rather than kept as an empty map.
  if (next.empty()) {
    if (it != u.byPath.end()) u.byPath.erase(it);
  } else {
    u.byPath[std::string(path)] = std::move(next);
  }
  return Ok();
}

void davDeadProps::Copy(std::int64_t user, std::string_view from, std::string_view to, bool deep) {
  std::lock_guard lk(mu_);
  UserProps& u = users_[user];
  std::vector<std::pair<std::string, Props>> copies;
  for (const std::string& p : subtree(u, from)) {
    if (!deep && p != from) continue;
    copies.emplace_back(rebase(p, from, to), u.byPath.at(p));
  }
  // The destination subtree is cleared only after the sources are collected, so copying onto an
  // ancestor of from still carries from's properties.
  removeLocked(u, to);
  for (auto& [p, props] : copies) {
    const std::size_t n = sizeOf(props);
    // Over the limit, the copy simply comes without its properties.
    if (u.bytes + n > kMaxBytesPerUser) continue;
    u.bytes += n;
    u.byPath[p] = std::move(props);
  }
}

void davDeadProps::Move(std::int64_t user, std::string_view from, std::string_view to) {
  std::lock_guard lk(mu_);
  UserProps& u = users_[user];
  std::vector<std::pair<std::string, Props>> moved;
  for (const std::string& p : subtree(u, from)) {
    auto it = u.byPath.find(p);
    moved.emplace_back(rebase(p, from, to), std::move(it->second));
    u.bytes -= sizeOf(moved.back().second);
    u.byPath.erase(it);
  }
  // Every moved path's bytes were subtracted above and are re-added below, so no limit check is
  // needed. Clearing the destination can only lower the total.
  removeLocked(u, to);
  for (auto& [p, props] : moved) {
    u.bytes += sizeOf(props);
    u.byPath[p] = std::move(props);
  }
}

void davDeadProps::Remove(std::int64_t user, std::string_view path) {
  std::lock_guard lk(mu_);
  auto u = users_.find(user);
  if (u != users_.end()) removeLocked(u->second, path);
}

}  // namespace orventa::webdav
