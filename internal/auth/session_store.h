// The sign-ins behind the refresh tokens (table refresh_sessions): when each
// began, when it was last used and by which client, so a user can list them
// and end one. A session row follows its sign-in's refresh token through
// every rotation; the token's own row stays the one source of whether the
// session is usable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/common/error.h"
#include "internal/meta/db.h"

namespace orventa::auth {

inline const Error ErrSessionNotFound("session not found");

// Longest client description kept per session.
inline constexpr std::size_t kMaxUserAgent = 256;

struct SessionInfo {
  std::int64_t ID = 0;
  std::string CreatedAt;
  std::string LastUsedAt;
  std::string UserAgent;
  bool Current = false;
};

// id, created_at, last_used_at, user_agent, current.
boost::json::value ToJSON(const SessionInfo& s);
boost::json::value ToJSON(const std::vector<SessionInfo>& sessions);

// The User-Agent text as stored: printable ASCII only (anything else
// becomes "?"), at most kMaxUserAgent bytes.
std::string ClientDescription(std::string_view user_agent);

class SessionStore {
 public:
  // Most sessions one listing returns, newest use first.
  static constexpr int kMaxListed = 500;

  explicit SessionStore(meta::DB& db) : db_(db) {}

  // A sign-in whose first refresh token has the row id token_id.
  static Status Begin(meta::Conn& conn, std::int64_t token_id, std::int64_t user_id, std::string_view user_agent,
                      std::string_view now);
  // The sign-in of old_token_id now goes on with new_token_id. A token
  // without a session row (issued before sessions were kept) starts one.
  static Status Continue(meta::Conn& conn, std::int64_t old_token_id, std::int64_t new_token_id,
                         std::int64_t user_id, std::string_view user_agent, std::string_view now);

  // The user's usable sessions; the one whose current token hashes to
  // current_hash (may be empty) is marked current.
  Result<std::vector<SessionInfo>> List(std::int64_t user_id, std::string_view current_hash);
  // Revokes the session's token and forgets the session; ErrSessionNotFound
  // when the user has no such session. Returns whether the ended session's
  // token hashes to current_hash.
  Result<bool> End(std::int64_t user_id, std::int64_t session_id, std::string_view current_hash);
  // Forgets the session of a token that logout has just revoked.
  Status Forget(std::string_view token_hash);

 private:
  meta::DB& db_;
};

}  // namespace orventa::auth
