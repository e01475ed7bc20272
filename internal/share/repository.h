// Share links: a file or folder of a user's tree opened to anyone who holds
// the link's token. The token itself is never stored, only its SHA-256, so
// the database alone cannot open a link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/error.h"
#include "internal/meta/db.h"

namespace orventa::share {

struct Link {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string Path;                     // cleaned, relative to the owner's tree, never the top
  std::string PasswordHash;             // bcrypt; empty when the link has no password
  std::optional<std::int64_t> ExpiresAt;  // ms since the Unix epoch
  std::int64_t CreatedAt = 0;            // ms since the Unix epoch
};

// Links one account may hold at once.
inline constexpr std::int64_t kMaxLinksPerUser = 10'000;
inline const Error ErrTooManyLinks("too many share links");

class Repository {
 public:
  explicit Repository(meta::DB& db) : db_(db) {}

  // Stores a new link (ID and CreatedAt are set from the row); the owner
  // may hold at most kMaxLinksPerUser.
  Result<Link> Create(Link link, const std::string& tokenHash);
  // The owner's links, newest first.
  Result<std::vector<Link>> ListByUser(std::int64_t user);
  // Removes the owner's link; false when the owner has none with that id.
  Result<bool> Delete(std::int64_t user, std::int64_t id);
  // The link whose token has this hash, while it is usable at nowMs: not
  // expired, and its owner's account enabled. nullopt otherwise.
  Result<std::optional<Link>> FindUsable(const std::string& tokenHash, std::int64_t nowMs);

 private:
  meta::DB& db_;
};

}  // namespace orventa::share
