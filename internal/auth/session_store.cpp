/*
 * Keeps the refresh_sessions rows that describe each sign-in and turns them into JSON. Begin and
 * Continue take the caller's connection so they run inside its token-issuing transaction. The
 * session id is fixed to the first token's row id, and only token_id moves on rotation. List and
 * End join to refresh_tokens, whose revoked and expiry columns decide whether a session still
 * counts.
 */
#include "internal/auth/session_store.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace orventa::auth {

namespace json = boost::json;
using meta::Arg;

json::value ToJSON(const SessionInfo& s) {
  json::object o;
  o["id"] = s.ID;
  o["created_at"] = s.CreatedAt;
  o["last_used_at"] = s.LastUsedAt;
  o["user_agent"] = s.UserAgent;
  o["current"] = s.Current;
  return o;
}

json::value ToJSON(const std::vector<SessionInfo>& sessions) {
  json::array a;
  a.reserve(sessions.size());
  for (const auto& s : sessions) a.push_back(ToJSON(s));
  return a;
}

std::string ClientDescription(std::string_view user_agent) {
  std::string out;
  out.reserve(std::min(user_agent.size(), kMaxUserAgent));
  for (char ch : user_agent.substr(0, kMaxUserAgent)) {
    const auto u = static_cast<unsigned char>(ch);
    out += (u >= 0x20 && u < 0x7F) ? ch : '?';
  }
  return out;
}

Status SessionStore::Begin(meta::Conn& conn, std::int64_t token_id, std::int64_t user_id,
                           std::string_view user_agent, std::string_view now) {
  // session_id is set to token_id, so a session's id equals the row id of its first refresh token.
  auto res = conn.Exec(
      "INSERT INTO refresh_sessions (token_id, session_id, user_id, created_at, last_used_at, user_agent) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {Arg(token_id), Arg(token_id), Arg(user_id), Arg(now), Arg(now), Arg(ClientDescription(user_agent))});
  if (!res) return std::unexpected(res.error());
  return Ok();
}

Status SessionStore::Continue(meta::Conn& conn, std::int64_t old_token_id, std::int64_t new_token_id,
                              std::int64_t user_id, std::string_view user_agent, std::string_view now) {
  auto res = conn.Exec(
      "UPDATE refresh_sessions SET token_id = ?, last_used_at = ?, user_agent = ? WHERE token_id = ?",
      {Arg(new_token_id), Arg(now), Arg(ClientDescription(user_agent)), Arg(old_token_id)});
  if (!res) return std::unexpected(res.error());
  // Zero rows means the old token had no session row, so a new one begins under new_token_id.
  if (res->rows_affected == 1) return Ok();
  return Begin(conn, new_token_id, user_id, user_agent, now);
}

Result<std::vector<SessionInfo>> SessionStore::List(std::int64_t user_id, std::string_view current_hash) {
  std::vector<SessionInfo> out;
  // Lists only rows whose token is unrevoked, unexpired and of the same user, at most kMaxListed,
  // with ties on last_used_at broken by session id.
  auto st = db_.Query(
      "SELECT s.session_id, s.created_at, s.last_used_at, s.user_agent, r.token_hash "
      "FROM refresh_sessions s JOIN refresh_tokens r ON r.id = s.token_id "
      "WHERE s.user_id = ? AND r.user_id = s.user_id AND r.revoked = 0 AND r.expires_at > ? "
      "ORDER BY s.last_used_at DESC, s.session_id DESC LIMIT ?",
      {Arg(user_id), Arg(meta::NowSeconds()), Arg(kMaxListed)}, [&](const meta::Row& row) {
        // An empty current_hash marks no session current.
        out.push_back(SessionInfo{.ID = row.Int64(0),
                                  .CreatedAt = row.Text(1),
                                  .LastUsedAt = row.Text(2),
                                  .UserAgent = row.Text(3),
                                  .Current = !current_hash.empty() && row.Text(4) == current_hash});
        return true;
      });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<bool> SessionStore::End(std::int64_t user_id, std::int64_t session_id, std::string_view current_hash) {
  bool current = false;
  // The lookup, the revocation and the delete share one transaction.
  auto st = db_.Transaction([&](meta::Conn& conn) -> Status {
    std::int64_t token_id = 0;
    std::string hash;
    auto found = conn.QueryRow(
        "SELECT s.token_id, r.token_hash FROM refresh_sessions s JOIN refresh_tokens r ON r.id = s.token_id "
        "WHERE s.session_id = ? AND s.user_id = ?",
        {Arg(session_id), Arg(user_id)}, [&](const meta::Row& row) {
          token_id = row.Int64(0);
          hash = row.Text(1);
        });
    if (!found) return std::unexpected(found.error());
    // The session must belong to user_id; another user's session id is reported as not found.
    if (!*found) return Fail(ErrSessionNotFound);
    auto res = conn.Exec("UPDATE refresh_tokens SET revoked = 1 WHERE id = ?", {Arg(token_id)});
    if (!res) return std::unexpected(res.error());
    res = conn.Exec("DELETE FROM refresh_sessions WHERE token_id = ?", {Arg(token_id)});
    if (!res) return std::unexpected(res.error());
    // Set only after both writes succeeded; a failed transaction returns its error instead of this
    // flag.
    current = !current_hash.empty() && hash == current_hash;
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return current;
}

Status SessionStore::Forget(std::string_view token_hash) {
  // An unknown hash makes the subquery yield no id, so nothing is deleted and Ok is still
  // returned.
  auto res = db_.Exec(
      "DELETE FROM refresh_sessions WHERE token_id = (SELECT id FROM refresh_tokens WHERE token_hash = ?)",
      {Arg(token_hash)});
  if (!res) return std::unexpected(res.error());
  return Ok();
}

}  // namespace orventa::auth
