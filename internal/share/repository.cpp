/*
 * Stores share links in the share_links table through meta::DB, and linkFrom turns each row back
 * into a Link by column position. Create counts the owner's links and inserts the new one inside
 * one transaction, so the cap is checked together with the insert. ListByUser and Delete are
 * limited to the owner's user_id. FindUsable looks a link up by its token hash and leaves out, in
 * SQL, expired links and links of disabled owners.
 */
#include "internal/share/repository.h"

namespace orventa::share {

namespace {

// linkFrom reads by index, so every query feeding it must select these six columns in this order.
constexpr const char* kColumns = "id, user_id, path, password_hash, expires_at, created_at";

Link linkFrom(const meta::Row& r) {
  Link l;
  l.ID = r.Int64(0);
  l.UserID = r.Int64(1);
  l.Path = r.Text(2);
  l.PasswordHash = r.Text(3);
  // A NULL expires_at leaves ExpiresAt empty: the link never expires.
  if (!r.IsNull(4)) l.ExpiresAt = r.Int64(4);
  l.CreatedAt = r.Int64(5);
  return l;
}

}  // namespace

Result<Link> Repository::Create(Link link, const std::string& tokenHash) {
  auto st = db_.Transaction([&](meta::Conn& conn) -> Status {
    std::int64_t held = 0;
    auto counted = conn.QueryRow("SELECT COUNT(*) FROM share_links WHERE user_id = ?", {meta::Arg(link.UserID)},
                                 [&](const meta::Row& r) { held = r.Int64(0); });
    if (!counted) return Fail(counted.error());
    // Example: an owner already holding 10,000 links gets ErrTooManyLinks, and nothing is
    // inserted.
    if (held >= kMaxLinksPerUser) return Fail(ErrTooManyLinks);
    auto res = conn.Exec(
        "INSERT INTO share_links (user_id, path, token_hash, password_hash, expires_at, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {meta::Arg(link.UserID), meta::Arg(link.Path), meta::Arg(tokenHash), meta::Arg(link.PasswordHash),
         meta::Arg(link.ExpiresAt), meta::Arg(link.CreatedAt)});
    if (!res) return Fail(res.error());
    // Only ID is taken from the new row; the other fields are returned as passed in.
    link.ID = res->last_insert_id;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return link;
}

Result<std::vector<Link>> Repository::ListByUser(std::int64_t user) {
  std::vector<Link> out;
  auto st = db_.Query(std::string("SELECT ") + kColumns + " FROM share_links WHERE user_id = ? ORDER BY id DESC",
                      {meta::Arg(user)}, [&](const meta::Row& r) {
                        out.push_back(linkFrom(r));
                        return true;
                      });
  if (!st) return Fail(st.error());
  return out;
}

Result<bool> Repository::Delete(std::int64_t user, std::int64_t id) {
  auto res = db_.Exec("DELETE FROM share_links WHERE id = ? AND user_id = ?", {meta::Arg(id), meta::Arg(user)});
  if (!res) return Fail(res.error());
  // False when no row matched both id and owner, so another user's id answers the same as a
  // missing one.
  return res->rows_affected > 0;
}

Result<std::optional<Link>> Repository::FindUsable(const std::string& tokenHash, std::int64_t nowMs) {
  std::optional<Link> found;
  auto st = db_.QueryRow(
      "SELECT s.id, s.user_id, s.path, s.password_hash, s.expires_at, s.created_at "
      "FROM share_links s JOIN users u ON u.id = s.user_id "
      "WHERE s.token_hash = ? AND (s.expires_at IS NULL OR s.expires_at > ?) AND u.disabled = 0",
      {meta::Arg(tokenHash), meta::Arg(nowMs)}, [&](const meta::Row& r) { found = linkFrom(r); });
  if (!st) return Fail(st.error());
  return found;
}

}  // namespace orventa::share
