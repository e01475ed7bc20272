// Accounts (table users) and password-reset tokens (table
// password_reset_tokens). Also ends an account's sessions by revoking its
// refresh tokens whenever an account change must log the user out.
//
// The repository keeps nothing but the database handle: no cache, no lock.
// Operations of several statements run in one transaction on the single
// connection, so the reads they depend on cannot change under them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/common/error.h"
#include "internal/meta/db.h"

namespace orventa::user {

inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleUser = "user";

// One account. PasswordHash and TokenVersion never leave the server.
struct User {
  std::int64_t ID = 0;
  std::string Username;
  std::string Email;
  std::string PasswordHash;
  std::string Role;
  bool Disabled = false;
  std::int64_t TokenVersion = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// The client form: id, username, email, role, disabled, created_at,
// updated_at, in that order.
boost::json::value ToJSON(const User& u);
boost::json::value ToJSON(const std::vector<User>& users);

inline const Error ErrUserNotFound("user not found");
inline const Error ErrRegistrationClosed("registration is closed");
inline const Error ErrLastActiveAdmin("cannot remove the last active administrator");
inline const Error ErrInvalidRole("invalid role");

class Repository {
 public:
  explicit Repository(meta::DB& db) : db_(db) {}

  // Inserts the account. The first account becomes "admin" whatever the
  // registration mode; later ones are "user", or ErrRegistrationClosed when
  // registration is closed. Fills Role, ID and TokenVersion on success.
  // A taken user name or address fails with the database's
  // "UNIQUE constraint failed" error.
  Status Create(User& u, bool registration_open);

  Result<User> GetByID(std::int64_t id);
  Result<User> GetByUsername(std::string_view username);
  Result<User> GetByEmail(std::string_view email);

  // Whether a new account may be created now.
  Result<bool> RegistrationAllowed(bool registration_open);

  // Stores a new reset token (by hash) and supersedes every earlier unused
  // token of the user. expires_at is time text.
  Status CreatePasswordResetToken(std::int64_t user_id, std::string_view token_hash,
                                  std::string_view expires_at);
  // Marks an unused token used; an unknown or used token is no error.
  Status RevokePasswordResetToken(std::string_view token_hash);
  // Consumes an outstanding token and sets the password of its account,
  // ending all the account's sessions. ErrUserNotFound when the token is
  // not outstanding.
  Status ResetPassword(std::string_view password_hash, std::string_view token_hash);

  // Every account by ascending id.
  Result<std::vector<User>> List();

  // Inserts the account with the given role ("admin" or "user", else
  // ErrInvalidRole) whatever the registration mode: an administrator's
  // creation. Fills Role, ID and TokenVersion; a taken name or address fails
  // as in Create.
  Status CreateWithRole(User& u, std::string_view role);

  // Sets the password hash and ends every session of the account.
  // must_change marks the password as one-time (an administrator's reset),
  // false clears that mark. ErrUserNotFound for an unknown id.
  Status SetPassword(std::int64_t id, std::string_view password_hash, bool must_change);
  // Whether the account's password is a one-time one that its user has to
  // replace.
  Result<bool> MustChangePassword(std::int64_t id);

  // Removes the account and every row that belongs to it: the rows of every
  // table with a user_id column (its notes with their index rows, media,
  // backups, tokens, sessions, ...) and the note rows' own dependents.
  // Deleting an administrator needs another enabled administrator
  // (ErrLastActiveAdmin). ErrUserNotFound for an unknown id.
  Status Delete(std::int64_t id);

  // Role must be exactly "admin" or "user" (ErrInvalidRole). Demoting or
  // disabling an administrator needs another enabled administrator
  // (ErrLastActiveAdmin). Both end the account's sessions even when the
  // value does not change.
  Status UpdateRole(std::int64_t id, std::string_view role);
  Status SetDisabled(std::int64_t id, bool disabled);

 private:
  struct AccountState {
    std::int64_t id;
    std::string role;
    bool disabled;
  };
  using Change = std::function<Status(meta::Conn&, const AccountState&)>;

  Result<User> getOne(std::string_view sql, meta::Value arg);
  Status updateAccount(std::int64_t id, const Change& change);
  static Status ensureAnotherActiveAdmin(meta::Conn& conn, std::int64_t id);
  // Revokes every refresh token of the account and drops its session rows.
  static Status endSessions(meta::Conn& conn, std::int64_t id);

  meta::DB& db_;
};

inline Repository NewRepository(meta::DB& db) { return Repository(db); }

// Reads the nine account columns in the order id, username, email,
// password_hash, role, disabled, token_version, created_at, updated_at.
User ScanUser(const meta::Row& row);

}  // namespace orventa::user
