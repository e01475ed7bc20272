/*
 * Keeps user accounts in an SQLite database behind meta::DB. Lookups by id, name or email share
 * one column list read by ScanUser. Changes to role, disabled flag or password bump token_version
 * and, through endSessions, revoke refresh tokens and drop refresh sessions in the same
 * transaction. updateAccount loads the target row and hands it to a callback for each change, and
 * ensureAnotherActiveAdmin keeps at least one enabled admin through demotion, disabling and
 * deletion. Delete clears every table with a user_id column, found from the schema.
 */
#include "internal/user/repository.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace orventa::user {

namespace json = boost::json;
using meta::Arg;
using meta::Value;

namespace {

// The trailing space lets SelectUserWhere append a condition directly; the column order must match
// the indexes ScanUser reads.
constexpr std::string_view kSelectUser =
    "SELECT id, username, email, password_hash, role, disabled, token_version, created_at, updated_at FROM users ";

std::string SelectUserWhere(std::string_view condition) {
  std::string sql(kSelectUser);
  sql += condition;
  return sql;
}

}  // namespace

User ScanUser(const meta::Row& row) {
  User u;
  u.ID = row.Int64(0);
  u.Username = row.Text(1);
  u.Email = row.Text(2);
  u.PasswordHash = row.Text(3);
  u.Role = row.Text(4);
  u.Disabled = row.Int64(5) != 0;
  u.TokenVersion = row.Int64(6);
  u.CreatedAt = row.Text(7);
  u.UpdatedAt = row.Text(8);
  return u;
}

// password_hash and token_version are left out of the JSON form.
json::value ToJSON(const User& u) {
  json::object o;
  o["id"] = u.ID;
  o["username"] = u.Username;
  o["email"] = u.Email;
  o["role"] = u.Role;
  o["disabled"] = u.Disabled;
  o["created_at"] = u.CreatedAt;
  o["updated_at"] = u.UpdatedAt;
  return o;
}

json::value ToJSON(const std::vector<User>& users) {
  json::array a;
  a.reserve(users.size());
  for (const auto& u : users) a.push_back(ToJSON(u));
  return a;
}

// QueryRow reports whether a row was found; no row becomes ErrUserNotFound, and a query error
// passes through.
Result<User> Repository::getOne(std::string_view sql, Value arg) {
  User u;
  auto found = db_.QueryRow(sql, {std::move(arg)}, [&](const meta::Row& row) { u = ScanUser(row); });
  if (!found) return std::unexpected(found.error());
  if (!*found) return Fail(ErrUserNotFound);
  return u;
}

Result<User> Repository::GetByID(std::int64_t id) { return getOne(SelectUserWhere("WHERE id = ?"), Arg(id)); }

Result<User> Repository::GetByUsername(std::string_view username) {
  return getOne(SelectUserWhere("WHERE username = ?"), Arg(username));
}

Result<User> Repository::GetByEmail(std::string_view email) {
  return getOne(SelectUserWhere("WHERE email = ?"), Arg(email));
}

// The first account ever created becomes admin even when registration is closed; later ones become
// users or are refused with ErrRegistrationClosed. Counting and inserting share one transaction,
// and u is filled in only after it succeeds.
Status Repository::Create(User& u, bool registration_open) {
  std::int64_t new_id = 0;
  std::string role;
  auto st = db_.Transaction([&](meta::Conn& conn) -> Status {
    std::int64_t count = 0;
    auto found = conn.QueryRow("SELECT COUNT(*) FROM users", {}, [&](const meta::Row& row) { count = row.Int64(0); });
    if (!found) return std::unexpected(found.error());
    if (count == 0) {
      role = kRoleAdmin;
    } else if (!registration_open) {
      return Fail(ErrRegistrationClosed);
    } else {
      role = kRoleUser;
    }
    auto res = conn.Exec(
        "INSERT INTO users (username, email, password_hash, role, disabled, token_version, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, 0, 1, ?, ?)",
        {Arg(u.Username), Arg(u.Email), Arg(u.PasswordHash), Arg(role), Arg(u.CreatedAt), Arg(u.UpdatedAt)});
    if (!res) return std::unexpected(res.error());
    new_id = res->last_insert_id;
    return Ok();
  });
  if (!st) return st;
  u.Role = std::move(role);
  u.ID = new_id;
  u.TokenVersion = 1;
  return Ok();
}

// Closed registration still allows the first account, as in Create.
Result<bool> Repository::RegistrationAllowed(bool registration_open) {
  if (registration_open) return true;
  std::int64_t count = 0;
  auto found = db_.QueryRow("SELECT COUNT(*) FROM users", {}, [&](const meta::Row& row) { count = row.Int64(0); });
  if (!found) return std::unexpected(found.error());
  return count == 0;
}

Status Repository::CreatePasswordResetToken(std::int64_t user_id, std::string_view token_hash,
                                            std::string_view expires_at) {
  const std::string now = meta::NowSeconds();
  // Every unused token of the user is marked used first, so only the newly inserted token stays
  // unused for that user.
  return db_.Transaction([&](meta::Conn& conn) -> Status {
    auto res = conn.Exec("UPDATE password_reset_tokens SET used_at = ? WHERE user_id = ? AND used_at IS NULL",
                         {Arg(now), Arg(user_id)});
    if (!res) return std::unexpected(res.error());
    res = conn.Exec(
        "INSERT INTO password_reset_tokens (user_id, token_hash, expires_at, created_at) VALUES (?, ?, ?, ?)",
        {Arg(user_id), Arg(token_hash), Arg(expires_at), Arg(now)});
    if (!res) return std::unexpected(res.error());
    return Ok();
  });
}

Status Repository::RevokePasswordResetToken(std::string_view token_hash) {
  auto res = db_.Exec("UPDATE password_reset_tokens SET used_at = ? WHERE token_hash = ? AND used_at IS NULL",
                      {Arg(meta::NowSeconds()), Arg(token_hash)});
  if (!res) return std::unexpected(res.error());
  return Ok();
}

Status Repository::ResetPassword(std::string_view password_hash, std::string_view token_hash) {
  return db_.Transaction([&](meta::Conn& conn) -> Status {
    const std::string now = meta::NowSeconds();
    std::int64_t user_id = 0;
    auto found = conn.QueryRow(
        "SELECT user_id FROM password_reset_tokens WHERE token_hash = ? AND used_at IS NULL AND expires_at > ?",
        {Arg(token_hash), Arg(now)}, [&](const meta::Row& row) { user_id = row.Int64(0); });
    if (!found) return std::unexpected(found.error());
    if (!*found) return Fail(ErrUserNotFound);

    // The token is marked used under the same conditions as the lookup; unless exactly one row
    // changed, the reset is refused with ErrUserNotFound.
    auto res = conn.Exec(
        "UPDATE password_reset_tokens SET used_at = ? "
        "WHERE user_id = ? AND token_hash = ? AND used_at IS NULL AND expires_at > ?",
        {Arg(now), Arg(user_id), Arg(token_hash), Arg(now)});
    if (!res) return std::unexpected(res.error());
    if (res->rows_affected != 1) return Fail(ErrUserNotFound);

    // The new hash bumps token_version; the forced-change mark is cleared and sessions are ended
    // in the same transaction.
    res = conn.Exec("UPDATE users SET password_hash = ?, token_version = token_version + 1, updated_at = ? WHERE id = ?",
                    {Arg(password_hash), Arg(now), Arg(user_id)});
    if (!res) return std::unexpected(res.error());
    res = conn.Exec("DELETE FROM password_change_required WHERE user_id = ?", {Arg(user_id)});
    if (!res) return std::unexpected(res.error());
    return endSessions(conn, user_id);
  });
}

Result<std::vector<User>> Repository::List() {
  std::vector<User> users;
  auto st = db_.Query(SelectUserWhere("ORDER BY id ASC"), {}, [&](const meta::Row& row) {
    users.push_back(ScanUser(row));
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return users;
}

// Counts enabled admins other than id, and zero yields ErrLastActiveAdmin. Callers run it only
// when id is an admin about to lose that standing.
Status Repository::ensureAnotherActiveAdmin(meta::Conn& conn, std::int64_t id) {
  std::int64_t count = 0;
  auto found = conn.QueryRow("SELECT COUNT(*) FROM users WHERE role = 'admin' AND disabled = 0 AND id <> ?",
                             {Arg(id)}, [&](const meta::Row& row) { count = row.Int64(0); });
  if (!found) return std::unexpected(found.error());
  if (count == 0) return Fail(ErrLastActiveAdmin);
  return Ok();
}

// Reads the current id, role and disabled flag, lets change check and write, then ends the
// account's sessions; a missing row is ErrUserNotFound before change runs.
Status Repository::updateAccount(std::int64_t id, const Change& change) {
  return db_.Transaction([&](meta::Conn& conn) -> Status {
    AccountState current{};
    auto found = conn.QueryRow("SELECT id, role, disabled FROM users WHERE id = ?", {Arg(id)},
                               [&](const meta::Row& row) {
                                 current.id = row.Int64(0);
                                 current.role = row.Text(1);
                                 current.disabled = row.Int64(2) != 0;
                               });
    if (!found) return std::unexpected(found.error());
    if (!*found) return Fail(ErrUserNotFound);
    if (auto st = change(conn, current); !st) return st;
    return endSessions(conn, current.id);
  });
}

// Refresh tokens are revoked rather than deleted, while sessions are deleted outright.
Status Repository::endSessions(meta::Conn& conn, std::int64_t id) {
  auto res = conn.Exec("UPDATE refresh_tokens SET revoked = 1 WHERE user_id = ?", {Arg(id)});
  if (!res) return std::unexpected(res.error());
  res = conn.Exec("DELETE FROM refresh_sessions WHERE user_id = ?", {Arg(id)});
  if (!res) return std::unexpected(res.error());
  return Ok();
}

Status Repository::UpdateRole(std::int64_t id, std::string_view role) {
  // Only the two known roles are accepted, before any database work.
  if (role != kRoleAdmin && role != kRoleUser) return Fail(ErrInvalidRole);
  return updateAccount(id, [&](meta::Conn& conn, const AccountState& cur) -> Status {
    // Demoting an admin requires another enabled admin; promoting, or setting the same role again,
    // skips the check.
    if (cur.role == kRoleAdmin && role != kRoleAdmin) {
      if (auto st = ensureAnotherActiveAdmin(conn, cur.id); !st) return st;
    }
    auto res = conn.Exec("UPDATE users SET role = ?, token_version = token_version + 1, updated_at = ? WHERE id = ?",
                         {Arg(role), Arg(meta::NowSeconds()), Arg(cur.id)});
    if (!res) return std::unexpected(res.error());
    return Ok();
  });
}

Status Repository::SetDisabled(std::int64_t id, bool disabled) {
  return updateAccount(id, [&](meta::Conn& conn, const AccountState& cur) -> Status {
    // Only disabling an admin is checked; enabling, or disabling a plain user, is not.
    if (cur.role == kRoleAdmin && disabled) {
      if (auto st = ensureAnotherActiveAdmin(conn, cur.id); !st) return st;
    }
    auto res =
        conn.Exec("UPDATE users SET disabled = ?, token_version = token_version + 1, updated_at = ? WHERE id = ?",
                  {Arg(disabled), Arg(meta::NowSeconds()), Arg(cur.id)});
    if (!res) return std::unexpected(res.error());
    return Ok();
  });
}

// Unlike Create, there is no first-account or registration check; the caller picks the role.
Status Repository::CreateWithRole(User& u, std::string_view role) {
  if (role != kRoleAdmin && role != kRoleUser) return Fail(ErrInvalidRole);
  auto res = db_.Exec(
      "INSERT INTO users (username, email, password_hash, role, disabled, token_version, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, 0, 1, ?, ?)",
      {Arg(u.Username), Arg(u.Email), Arg(u.PasswordHash), Arg(role), Arg(u.CreatedAt), Arg(u.UpdatedAt)});
  if (!res) return std::unexpected(res.error());
  u.Role = std::string(role);
  u.ID = res->last_insert_id;
  u.TokenVersion = 1;
  return Ok();
}

Status Repository::SetPassword(std::int64_t id, std::string_view password_hash, bool must_change) {
  return db_.Transaction([&](meta::Conn& conn) -> Status {
    const std::string now = meta::NowSeconds();
    auto res = conn.Exec(
        "UPDATE users SET password_hash = ?, token_version = token_version + 1, updated_at = ? WHERE id = ?",
        {Arg(password_hash), Arg(now), Arg(id)});
    if (!res) return std::unexpected(res.error());
    if (res->rows_affected != 1) return Fail(ErrUserNotFound);
    // OR REPLACE turns a conflict with an existing mark into a replacement instead of an error.
    if (must_change) {
      res = conn.Exec("INSERT OR REPLACE INTO password_change_required (user_id, created_at) VALUES (?, ?)",
                      {Arg(id), Arg(now)});
    } else {
      res = conn.Exec("DELETE FROM password_change_required WHERE user_id = ?", {Arg(id)});
    }
    if (!res) return std::unexpected(res.error());
    return endSessions(conn, id);
  });
}

// The result is whether a mark row exists; the row callback needs nothing from it.
Result<bool> Repository::MustChangePassword(std::int64_t id) {
  return db_.QueryRow("SELECT 1 FROM password_change_required WHERE user_id = ?", {Arg(id)},
                      [](const meta::Row&) {});
}

namespace {

// A table name as an SQL identifier.
std::string QuoteIdentifier(std::string_view name) {
  // Each double quote is doubled inside the surrounding quotes, so my"t becomes "my""t".
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace

Status Repository::Delete(std::int64_t id) {
  return db_.Transaction([&](meta::Conn& conn) -> Status {
    std::string role;
    auto found = conn.QueryRow("SELECT role FROM users WHERE id = ?", {Arg(id)},
                               [&](const meta::Row& row) { role = row.Text(0); });
    if (!found) return std::unexpected(found.error());
    if (!*found) return Fail(ErrUserNotFound);
    // Deleting an admin needs another enabled admin, as for demotion.
    if (role == kRoleAdmin) {
      if (auto st = ensureAnotherActiveAdmin(conn, id); !st) return st;
    }
    // Rows of one account may refer to each other in any order; the checks
    // run once all of them are gone.
    auto res = conn.Exec("PRAGMA defer_foreign_keys = ON");
    if (!res) return std::unexpected(res.error());
    // Tables keyed by note alone.
    for (const char* table : {"note_file_states", "notes_trigram_pending"}) {
      // These run before notes is cleared below, since their subquery finds the account's note ids
      // in notes.
      const std::string sql = std::string("DELETE FROM ") + table +
                              " WHERE note_id IN (SELECT id FROM notes WHERE user_id = ?)";
      res = conn.Exec(sql, {Arg(id)});
      if (!res) return std::unexpected(res.error());
    }
    // Every table keyed by an account carries a user_id column, the
    // full-text indexes included; asking the schema keeps tables added
    // later covered without a list to maintain here.
    std::vector<std::string> tables;
    auto st = conn.Query(
        "SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' "
        "AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) p WHERE p.name = 'user_id') ORDER BY m.name",
        {}, [&](const meta::Row& row) {
          tables.push_back(row.Text(0));
          return true;
        });
    if (!st) return st;
    for (const auto& table : tables) {
      // Table names come from the schema but are still quoted as identifiers, since they cannot be
      // bound as parameters.
      res = conn.Exec("DELETE FROM " + QuoteIdentifier(table) + " WHERE user_id = ?", {Arg(id)});
      if (!res) return std::unexpected(res.error());
    }
    // The account row goes last, by id; the deferred foreign key checks run at commit.
    res = conn.Exec("DELETE FROM users WHERE id = ?", {Arg(id)});
    if (!res) return std::unexpected(res.error());
    return Ok();
  });
}

}  // namespace orventa::user
