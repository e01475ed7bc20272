/*
 * Serves the account endpoints: sign-up, sign-in, token refresh, sign-out, password change and
 * reset, session listing and administration of users. Each sign-in mints a signed access token and
 * a random refresh token; only the refresh token's hash is stored, in refresh_tokens, and the same
 * transaction opens a session record in SessionStore. Refresh revokes the presented token and
 * inserts its successor in one transaction. Both tokens go out as HttpOnly cookies and in the JSON
 * body, and the cookie-only paths of Refresh and Logout refuse cross-site requests first.
 */
#include "internal/auth/handler.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <optional>

#include <boost/json/value.hpp>

#include "internal/auth/cross_site.h"
#include "internal/auth/identity.h"
#include "internal/auth/jwt.h"
#include "internal/auth/mail.h"
#include "internal/auth/middleware.h"
#include "internal/auth/password.h"
#include "internal/common/log.h"
#include "internal/http/bind.h"
#include "internal/http/json.h"

namespace orventa::auth {

namespace {

using meta::Arg;

// Cookie lifetimes in seconds: 900 is 15 minutes for the access token, 2592000 is 30 days for the
// refresh token.
constexpr int kAccessCookieMaxAge = 900;
constexpr int kRefreshCookieMaxAge = 2592000;

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns an empty view when s holds only whitespace, since find_first_not_of then gives npos.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// A signed decimal 64-bit integer: optional sign, then digits only.
std::optional<std::int64_t> ParseInt64(std::string_view s) {
  // The sign is split off and the digits parsed as unsigned, so the most negative value fits:
  // "-9223372036854775808" gives magnitude kMax + 1, which maps straight to the minimum instead of
  // being negated. A lone sign, spaces or trailing text give nullopt.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

// Every session cookie is HttpOnly and SameSite=Lax on path "/" with an empty domain; secure
// decides the Secure flag.
http::CookieSpec SessionCookie(std::string name, std::string value, int max_age, bool secure) {
  return http::CookieSpec{.name = std::move(name),
                          .value = std::move(value),
                          .max_age = max_age,
                          .path = std::string("/"),
                          .domain = std::string(),
                          .secure = secure,
                          .http_only = true,
                          .same_site = std::string("Lax")};
}

// Validation rules of the request bodies.
http::Rules Required() {
  http::Rules r;
  r.required = true;
  return r;
}
http::Rules RequiredLength(std::int64_t min, std::int64_t max) {
  http::Rules r = Required();
  r.min = min;
  r.max = max;
  return r;
}
http::Rules RequiredEmail() {
  http::Rules r = Required();
  r.email = true;
  return r;
}

std::string_view UserAgentOf(http::Context& c) { return c.Req().Header("User-Agent").value_or(""); }

// The user id of an administration route.
std::optional<std::int64_t> UserIDParam(http::Context& c) {
  // Text that is not a number, and zero or negative ids, give nullopt, which every caller answers
  // with 400.
  auto id = ParseInt64(c.Param("id"));
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

// Length in hex digits of a one-time password (80 random bits).
constexpr std::size_t kTemporaryPasswordLength = 20;

// Longest the usage walk of all file trees may take.
constexpr auto kUsageWalkLimit = std::chrono::seconds(30);

SMTPSettings SMTPFromConfig(const config::Config& cfg) {
  return SMTPSettings{cfg.SMTPHost, cfg.SMTPPort, cfg.SMTPUsername, cfg.SMTPPassword, cfg.SMTPFrom};
}

}  // namespace

Handler::Handler(user::Repository& users, meta::DB& database, const config::Config& config)
    : userRepo(users), db(database), cfg(config), sessions_(database) {
  InitMailClient();
  // The SMTP settings are built from cfg on each send, not captured once.
  mail_ = [this](std::string_view to, std::string_view message) {
    return SendSMTP(SMTPFromConfig(cfg), to, message);
  };
}

// ---- tokens and cookies ----------------------------------------------------

Result<Handler::Session> Handler::issueTokens(const user::User& account, std::string_view user_agent) {
  // The access token is signed with cfg.JWTSecret and carries the account's id, username, role and
  // TokenVersion.
  auto access = GenerateAccessToken(cfg.JWTSecret, account.ID, account.Username, account.Role, account.TokenVersion);
  if (!access) return std::unexpected(access.error());
  auto refresh = GenerateRefreshToken();
  if (!refresh) return std::unexpected(refresh.error());
  const std::int64_t now = UnixNow();
  const std::string now_text = meta::FormatTimeSeconds(now);
  // The refresh row and the session record are written in one transaction, the session tied to the
  // row's new id; the plain refresh token leaves only in the returned Session.
  auto st = db.Transaction([&](meta::Conn& conn) -> Status {
    auto res = conn.Exec(
        "INSERT INTO refresh_tokens (user_id, token_hash, expires_at, created_at) VALUES (?, ?, ?, ?)",
        {Arg(account.ID), Arg(HashToken(*refresh)), Arg(meta::FormatTimeSeconds(now + kRefreshTokenTTLSeconds)),
         Arg(now_text)});
    if (!res) return std::unexpected(res.error());
    return SessionStore::Begin(conn, res->last_insert_id, account.ID, user_agent, now_text);
  });
  if (!st) return std::unexpected(st.error());
  return Session{std::move(*access), std::move(*refresh)};
}

Result<Handler::Rotated> Handler::rotateRefreshToken(const std::string& refresh_token,
                                                     std::string_view user_agent) {
  const std::int64_t now = UnixNow();
  const std::string now_text = meta::FormatTimeSeconds(now);
  const std::string hash = HashToken(refresh_token);
  Rotated out;
  auto st = db.Transaction([&](meta::Conn& conn) -> Status {
    // Revoking first, with rows_affected required to be exactly 1, makes a refresh token
    // single-use: an unknown, expired or already revoked token finds no row to change and gets
    // ErrInvalidRefreshToken.
    auto res = conn.Exec("UPDATE refresh_tokens SET revoked = 1 WHERE token_hash = ? AND revoked = 0 AND expires_at > ?",
                         {Arg(hash), Arg(now_text)});
    if (!res) return std::unexpected(res.error());
    if (res->rows_affected != 1) return Fail(ErrInvalidRefreshToken);

    bool found_disabled = false;
    std::int64_t old_token_id = 0;
    // The join finds the account through the token just revoked; column 9 is that token's row id,
    // which Continue needs.
    auto found = conn.QueryRow(
        "SELECT u.id, u.username, u.email, u.password_hash, u.role, u.disabled, u.token_version, u.created_at, "
        "u.updated_at, r.id FROM users u JOIN refresh_tokens r ON r.user_id = u.id WHERE r.token_hash = ?",
        {Arg(hash)}, [&](const meta::Row& row) {
          out.account = user::ScanUser(row);
          found_disabled = out.account.Disabled;
          old_token_id = row.Int64(9);
        });
    if (!found) return std::unexpected(found.error());
    // A disabled account cannot refresh, even with a token still in date.
    if (!*found || found_disabled) return Fail(ErrInvalidRefreshToken);

    auto access = GenerateAccessToken(cfg.JWTSecret, out.account.ID, out.account.Username, out.account.Role,
                                      out.account.TokenVersion);
    if (!access) return std::unexpected(access.error());
    auto refresh = GenerateRefreshToken();
    if (!refresh) return std::unexpected(refresh.error());
    res = conn.Exec("INSERT INTO refresh_tokens (user_id, token_hash, expires_at, created_at) VALUES (?, ?, ?, ?)",
                    {Arg(out.account.ID), Arg(HashToken(*refresh)),
                     Arg(meta::FormatTimeSeconds(now + kRefreshTokenTTLSeconds)), Arg(now_text)});
    if (!res) return std::unexpected(res.error());
    // Continue gets both the old and the new token row id, inside the same transaction as the
    // revocation and the insert.
    if (auto st = SessionStore::Continue(conn, old_token_id, res->last_insert_id, out.account.ID, user_agent,
                                         now_text);
        !st) {
      return st;
    }
    out.session = Session{std::move(*access), std::move(*refresh)};
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

void Handler::setCookies(http::Context& c, const Session& s) const {
  // The Secure flag is set only in production, so cookies still work over plain http elsewhere.
  const bool secure = cfg.IsProduction();
  c.SetCookie(SessionCookie("access_token", s.access_token, kAccessCookieMaxAge, secure));
  c.SetCookie(SessionCookie("refresh_token", s.refresh_token, kRefreshCookieMaxAge, secure));
}

void Handler::clearCookies(http::Context& c) {
  // A negative max_age with an empty value is used to remove both cookies.
  c.SetCookie(SessionCookie("access_token", "", -1, false));
  c.SetCookie(SessionCookie("refresh_token", "", -1, false));
}

void Handler::answerSession(http::Context& c, int status, const Session& s, const user::User& account) const {
  setCookies(c, s);
  c.JSON(status, http::Obj({{"access_token", boost::json::value(s.access_token)},
                            {"refresh_token", boost::json::value(s.refresh_token)},
                            {"user", user::ToJSON(account)}}));
}

// ---- session endpoints -----------------------------------------------------

void Handler::RegistrationStatus(http::Context& c) {
  auto allowed = userRepo.RegistrationAllowed(cfg.RegistrationOpen);
  if (!allowed) {
    c.Error(500, "failed to read registration status");
    return;
  }
  c.JSON(200, http::Obj({{"allowed", *allowed}}));
}

std::optional<user::User> Handler::newAccount(http::Context& c, std::string username, std::string email,
                                              std::string_view password) {
  // On a hashing failure the 500 answer is already written, and nullopt tells the caller to return
  // without writing more.
  auto hash = HashPassword(password);
  if (!hash) {
    c.Error(500, "failed to hash password");
    return std::nullopt;
  }
  user::User u;
  u.Username = std::move(username);
  u.Email = std::move(email);
  u.PasswordHash = std::move(*hash);
  u.CreatedAt = meta::NowSeconds();
  u.UpdatedAt = u.CreatedAt;
  return u;
}

void Handler::Register(http::Context& c) {
  std::string username, email, password;
  http::Binder b;
  // Username length 3 to 32 and password length 6 to 72; the same password bounds hold in
  // ResetPassword, ChangePassword and CreateUser.
  b.String("Username", "username", &username, RequiredLength(3, 32))
      .String("Email", "email", &email, RequiredEmail())
      .String("Password", "password", &password, RequiredLength(6, 72));
  if (auto st = http::BindJSON(c.Req(), b); !st) {
    c.Error(400, st.error().message());
    return;
  }
  auto made = newAccount(c, std::move(username), std::move(email), password);
  if (!made) return;
  user::User& u = *made;
  if (auto st = userRepo.Create(u, cfg.RegistrationOpen); !st) {
    // Registration closed maps to 403 and a duplicate username or email to 409, the latter found
    // by the text of the database error.
    if (st.error().Is(user::ErrRegistrationClosed)) {
      c.Error(403, "registration is closed");
    } else if (st.error().message().find("UNIQUE constraint failed") != std::string::npos) {
      c.Error(409, "username or email already exists");
    } else {
      c.Error(500, "failed to create user");
    }
    return;
  }
  // A new account is signed in at once and answered with 201.
  auto session = issueTokens(u, UserAgentOf(c));
  if (!session) {
    c.Error(500, "failed to issue tokens");
    return;
  }
  answerSession(c, 201, *session, u);
}

void Handler::Login(http::Context& c) {
  std::string username, password;
  http::Binder b;
  b.String("Username", "username", &username, Required())
      .String("Password", "password", &password, Required());
  if (auto st = http::BindJSON(c.Req(), b); !st) {
    c.Error(400, st.error().message());
    return;
  }
  // A failed lookup, whatever its cause, is treated as no account.
  auto account = userRepo.GetByUsername(username);
  // Every refusal costs one bcrypt comparison (a disabled account's against
  // its own hash), so the time of the answer does not tell who has an
  // account.
  bool match = false;
  if (account) {
    match = CheckPassword(account->PasswordHash, password);
  } else {
    CheckPasswordOfNoAccount(password);
  }
  if (!account || account->Disabled || !match) {
    c.Error(401, "invalid credentials");
    return;
  }
  auto session = issueTokens(*account, UserAgentOf(c));
  if (!session) {
    c.Error(500, "failed to issue tokens");
    return;
  }
  answerSession(c, 200, *session, *account);
}

void Handler::Refresh(http::Context& c) {
  std::string token;
  http::Binder b;
  b.String("RefreshToken", "refresh_token", &token);
  // A body that cannot be decoded is ignored: the cookie may still hold one.
  if (!http::BindJSON(c.Req(), b)) token.clear();
  if (token.empty()) {
    auto cookie = c.Cookie("refresh_token");
    if (cookie) token = *cookie;
    // Only a token taken from the cookie goes through the cross-site check; one sent in the body
    // is not a credential the browser attaches by itself.
    if (!token.empty() && refuseCrossSiteCookieRequest(c)) return;
  }
  if (token.empty()) {
    c.Error(401, "refresh token required");
    return;
  }
  auto rotated = rotateRefreshToken(token, UserAgentOf(c));
  if (!rotated) {
    // Only ErrInvalidRefreshToken becomes 401; database and token generation failures are 500.
    if (rotated.error().Is(ErrInvalidRefreshToken)) {
      c.Error(401, "invalid, expired, or revoked refresh token");
    } else {
      c.Error(500, "server error");
    }
    return;
  }
  answerSession(c, 200, rotated->session, rotated->account);
}

void Handler::Logout(http::Context& c) {
  auto cookie = c.Cookie("refresh_token");
  // Without a refresh cookie nothing is revoked, but the cookies are still cleared and the answer
  // is still 200.
  if (cookie && !cookie->empty()) {
    // Another site's page must not end the session its cookie belongs to.
    if (refuseCrossSiteCookieRequest(c)) return;
    // Logging out never fails: a token that cannot be revoked now still
    // expires on its own.
    const std::string hash = HashToken(*cookie);
    (void)db.Exec("UPDATE refresh_tokens SET revoked = 1 WHERE token_hash = ?", {Arg(hash)});
    (void)sessions_.Forget(hash);
  }
  clearCookies(c);
  c.JSON(200, http::Obj({{"status", "ok"}}));
}

void Handler::Me(http::Context& c) {
  // RequireAuth has just read the caller's row; a second read on the one
  // database connection would only repeat it.
  if (const user::User* account = AuthenticatedAccount(c); account != nullptr && account->ID == CurrentUserID(c)) {
    c.JSON(200, http::Obj({{"user", user::ToJSON(*account)}}));
    return;
  }
  // Otherwise the account is read by id; a failed read, whatever its cause, answers 404.
  auto account = userRepo.GetByID(CurrentUserID(c));
  if (!account) {
    c.Error(404, "user not found");
    return;
  }
  c.JSON(200, http::Obj({{"user", user::ToJSON(*account)}}));
}

// ---- password reset ----------------------------------------------------------

Status Handler::sendPasswordResetEmail(std::string_view to, std::string_view token) {
  return mail_(to, PasswordResetMessage(cfg.PublicURL, token));
}

// Mail counts as configured when a host and a sender are set; port and credentials are not
// checked.
bool Handler::mailConfigured() const { return !cfg.SMTPHost.empty() && !cfg.SMTPFrom.empty(); }

Status Handler::mailResetToken(const user::User& account) {
  auto token = GenerateRefreshToken();
  if (!token) return std::unexpected(token.error());
  const std::string hash = HashToken(*token);
  // The reset token comes from the same generator as refresh tokens; only its hash is stored,
  // expiring kResetTokenTTLSeconds from now.
  if (auto st = userRepo.CreatePasswordResetToken(account.ID, hash,
                                                  meta::FormatTimeSeconds(UnixNow() + kResetTokenTTLSeconds));
      !st) {
    log::Printf("failed to create password reset token for user {}: {}", account.ID, st.error());
    return st;
  }
  if (auto st = sendPasswordResetEmail(account.Email, *token); !st) {
    log::Printf("failed to send password reset email for user {}: {}", account.ID, st.error());
    // An undelivered token must not stay usable.
    if (auto rv = userRepo.RevokePasswordResetToken(hash); !rv) {
      log::Printf("failed to revoke undelivered password reset token for user {}: {}", account.ID, rv.error());
    }
    return st;
  }
  return Ok();
}

void Handler::ForgotPassword(http::Context& c) {
  std::string email;
  http::Binder b;
  b.String("Email", "email", &email, RequiredEmail());
  if (!http::BindJSON(c.Req(), b)) {
    c.Error(400, "valid email is required");
    return;
  }
  // Every outcome after a well-formed request gets the same answer, so the
  // answer never tells whether an account exists.
  [&] {
    // Surrounding whitespace is trimmed before the lookup.
    auto account = userRepo.GetByEmail(TrimSpace(email));
    // Unknown and disabled accounts, and a server without mail, end here silently; a failed send
    // is logged inside mailResetToken and ignored.
    if (!account || account->Disabled) return;
    if (!mailConfigured()) return;
    (void)mailResetToken(*account);
  }();
  c.JSON(200, http::Obj({{"message", "if the account exists, a password reset email has been sent"}}));
}

void Handler::ResetPassword(http::Context& c) {
  std::string token, password;
  http::Binder b;
  b.String("Token", "token", &token, Required())
      .String("Password", "password", &password, RequiredLength(6, 72));
  if (auto st = http::BindJSON(c.Req(), b); !st) {
    c.Error(400, st.error().message());
    return;
  }
  // The new password is hashed before the token is checked, so a bad token costs a hash too.
  auto hash = HashPassword(password);
  if (!hash) {
    c.Error(500, "failed to hash password");
    return;
  }
  // The token is looked up by its hash; ErrUserNotFound here is answered as an invalid or expired
  // token, 400.
  if (auto st = userRepo.ResetPassword(*hash, HashToken(token)); !st) {
    if (st.error().Is(user::ErrUserNotFound)) {
      c.Error(400, "invalid or expired reset token");
    } else {
      c.Error(500, "failed to reset password");
    }
    return;
  }
  // Cookies the browser may hold are cleared after a reset.
  clearCookies(c);
  c.JSON(200, http::Obj({{"status", "ok"}}));
}

// ---- administration ----------------------------------------------------------

void Handler::ListUsers(http::Context& c) {
  auto users = userRepo.List();
  if (!users) {
    c.Error(500, "failed to list users");
    return;
  }
  c.JSON(200, http::Obj({{"users", user::ToJSON(*users)}}));
}

// Maps repository errors to answers: unknown user 404, bad role 400, removing the last active
// admin 409 with the repository's own message, anything else 500.
void Handler::handleUserUpdateError(http::Context& c, const Error& err) {
  if (err.Is(user::ErrUserNotFound)) {
    c.Error(404, "user not found");
  } else if (err.Is(user::ErrInvalidRole)) {
    c.Error(400, "role must be admin or user");
  } else if (err.Is(user::ErrLastActiveAdmin)) {
    c.Error(409, err.message());
  } else {
    c.Error(500, "failed to update user");
  }
}

void Handler::UpdateUser(http::Context& c) {
  auto id = UserIDParam(c);
  if (!id) {
    c.Error(400, "invalid user id");
    return;
  }
  std::optional<std::string> role;
  std::optional<bool> disabled;
  http::Binder b;
  b.OptString("Role", "role", &role).OptBool("Disabled", "disabled", &disabled);
  // A body that fails to bind, or one naming neither field, is refused.
  if (!http::BindJSON(c.Req(), b) || (!role && !disabled)) {
    c.Error(400, "role or disabled is required");
    return;
  }
  // Two separate changes: when the second fails, the first stays made.
  if (role) {
    if (auto st = userRepo.UpdateRole(*id, *role); !st) {
      handleUserUpdateError(c, st.error());
      return;
    }
  }
  if (disabled) {
    if (auto st = userRepo.SetDisabled(*id, *disabled); !st) {
      handleUserUpdateError(c, st.error());
      return;
    }
  }
  // The account is read again so the answer shows both changes as stored.
  auto account = userRepo.GetByID(*id);
  if (!account) {
    c.Error(404, "user not found");
    return;
  }
  c.JSON(200, http::Obj({{"user", user::ToJSON(*account)}}));
}

// ---- the caller's own account --------------------------------------------------

bool Handler::storePassword(http::Context& c, std::int64_t id, std::string_view password, bool must_change,
                            std::string_view failure) {
  // Writes the error answer itself and returns false on failure, so callers just return; failure
  // is the 500 message for errors other than an unknown user.
  auto hash = HashPassword(password);
  if (!hash) {
    c.Error(500, "failed to hash password");
    return false;
  }
  if (auto st = userRepo.SetPassword(id, *hash, must_change); !st) {
    if (st.error().Is(user::ErrUserNotFound)) {
      c.Error(404, "user not found");
    } else {
      c.Error(500, failure);
    }
    return false;
  }
  return true;
}

void Handler::ChangePassword(http::Context& c) {
  std::string current, next;
  http::Binder b;
  b.String("CurrentPassword", "current_password", &current, Required())
      .String("NewPassword", "new_password", &next, RequiredLength(6, 72));
  if (auto st = http::BindJSON(c.Req(), b); !st) {
    c.Error(400, st.error().message());
    return;
  }
  // The account loaded while authenticating is used; if it is missing or belongs to another id the
  // answer is 404.
  const user::User* account = AuthenticatedAccount(c);
  if (account == nullptr || account->ID != CurrentUserID(c)) {
    c.Error(404, "user not found");
    return;
  }
  if (!CheckPassword(account->PasswordHash, current)) {
    c.Error(403, "current password is incorrect");
    return;
  }
  // Raises the token version and revokes every refresh token: all other
  // devices have to sign in again; this one gets a fresh session below.
  if (!storePassword(c, account->ID, next, /*must_change=*/false, "failed to change password")) return;
  // The account is read again after the change so the new access token carries the raised
  // TokenVersion.
  auto updated = userRepo.GetByID(account->ID);
  if (!updated) {
    c.Error(404, "user not found");
    return;
  }
  auto session = issueTokens(*updated, UserAgentOf(c));
  if (!session) {
    c.Error(500, "failed to issue tokens");
    return;
  }
  answerSession(c, 200, *session, *updated);
}

void Handler::PasswordStatus(http::Context& c) {
  auto must = userRepo.MustChangePassword(CurrentUserID(c));
  if (!must) {
    c.Error(500, "failed to read password status");
    return;
  }
  c.JSON(200, http::Obj({{"must_change", *must}}));
}

namespace {

// The hash of the refresh token the browser holds, "" without one.
std::string CurrentRefreshHash(http::Context& c) {
  auto cookie = c.Cookie("refresh_token");
  return cookie && !cookie->empty() ? HashToken(*cookie) : std::string();
}

}  // namespace

void Handler::ListSessions(http::Context& c) {
  auto list = sessions_.List(CurrentUserID(c), CurrentRefreshHash(c));
  if (!list) {
    c.Error(500, "failed to list sessions");
    return;
  }
  c.JSON(200, http::Obj({{"sessions", ToJSON(*list)}}));
}

void Handler::EndSession(http::Context& c) {
  // Session ids follow the same rule as user ids: a positive number, else 400.
  auto id = ParseInt64(c.Param("id"));
  if (!id || *id <= 0) {
    c.Error(400, "invalid session id");
    return;
  }
  // End answers whether the ended session is the one this browser holds, matched through the
  // refresh hash; if so, the cookies are cleared as well.
  auto current = sessions_.End(CurrentUserID(c), *id, CurrentRefreshHash(c));
  if (!current) {
    if (current.error().Is(ErrSessionNotFound)) {
      c.Error(404, "session not found");
    } else {
      c.Error(500, "failed to end session");
    }
    return;
  }
  if (*current) clearCookies(c);
  c.Status(204);
}

// ---- administration of accounts ---------------------------------------------------

void Handler::CreateUser(http::Context& c) {
  std::string username, email, password;
  std::optional<std::string> role;
  http::Binder b;
  b.String("Username", "username", &username, RequiredLength(3, 32))
      .String("Email", "email", &email, RequiredEmail())
      .String("Password", "password", &password, RequiredLength(6, 72))
      .OptString("Role", "role", &role);
  if (auto st = http::BindJSON(c.Req(), b); !st) {
    c.Error(400, st.error().message());
    return;
  }
  // Role defaults to user and is checked before any hashing in newAccount.
  const std::string new_role = role.value_or(std::string(user::kRoleUser));
  if (new_role != user::kRoleAdmin && new_role != user::kRoleUser) {
    c.Error(400, "role must be admin or user");
    return;
  }
  auto made = newAccount(c, std::move(username), std::move(email), password);
  if (!made) return;
  user::User& u = *made;
  if (auto st = userRepo.CreateWithRole(u, new_role); !st) {
    // Unlike Register, a duplicate is recognised by meta::IsUniqueConstraint.
    if (meta::IsUniqueConstraint(st.error())) {
      c.Error(409, "username or email already exists");
    } else {
      c.Error(500, "failed to create user");
    }
    return;
  }
  // No session is issued: the administrator stays signed in as before.
  c.JSON(201, http::Obj({{"user", user::ToJSON(u)}}));
}

void Handler::ResetUserPassword(http::Context& c) {
  auto id = UserIDParam(c);
  if (!id) {
    c.Error(400, "invalid user id");
    return;
  }
  auto account = userRepo.GetByID(*id);
  if (!account) {
    // An unknown id is 404; any other read failure is 500.
    if (account.error().Is(user::ErrUserNotFound)) {
      c.Error(404, "user not found");
    } else {
      c.Error(500, "failed to reset password");
    }
    return;
  }
  // With mail configured the user gets a reset token by mail and no password is shown; a failed
  // send is 502, after mailResetToken has tried to revoke the unsent token.
  if (mailConfigured()) {
    if (!mailResetToken(*account)) {
      c.Error(502, "failed to send password reset email");
      return;
    }
    c.JSON(200, http::Obj({{"mailed", true}}));
    return;
  }
  // Without mail the administrator hands the user a one-time password,
  // which ends the user's sessions and must be replaced after signing in.
  auto random = GenerateRefreshToken();
  if (!random) {
    c.Error(500, "failed to reset password");
    return;
  }
  // The one-time password is the first kTemporaryPasswordLength characters, 20, of a freshly
  // generated token.
  const std::string temporary = random->substr(0, kTemporaryPasswordLength);
  if (!storePassword(c, account->ID, temporary, /*must_change=*/true, "failed to reset password")) return;
  // no-store keeps the temporary password out of caches along the way.
  c.Writer().Header().Set("Cache-Control", "no-store");
  c.JSON(200, http::Obj({{"temporary_password", boost::json::value(temporary)}}));
}

void Handler::DeleteUser(http::Context& c) {
  auto id = UserIDParam(c);
  if (!id) {
    c.Error(400, "invalid user id");
    return;
  }
  // Without an account-data service set, deletion and usage answer 500.
  if (accountData_ == nullptr) {
    c.Error(500, "failed to delete user");
    return;
  }
  // Removal runs under a Background context, not the request's, unlike the usage walk below.
  if (auto st = accountData_->Remove(orventa::Context::Background(), *id); !st) {
    if (st.error().Is(user::ErrUserNotFound)) {
      c.Error(404, "user not found");
    } else if (st.error().Is(user::ErrLastActiveAdmin)) {
      c.Error(409, st.error().message());
    } else if (st.error().Is(user::ErrFoldersLeft)) {
      // ErrFoldersLeft means the account is gone but files remain, so the 500 says the deletion
      // itself happened.
      c.Error(500, "user deleted, but some of the user's files could not be removed");
    } else {
      c.Error(500, "failed to delete user");
    }
    return;
  }
  c.Status(204);
}

void Handler::Usage(http::Context& c) {
  if (accountData_ == nullptr) {
    c.Error(500, "failed to read usage");
    return;
  }
  // The walk of all trees gets the request's context with a 30-second limit; running out answers
  // 503 instead of 500.
  auto usage = accountData_->Measure(c.Ctx().WithTimeout(kUsageWalkLimit));
  if (!usage) {
    if (usage.error().Is(orventa::ErrDeadlineExceeded)) {
      c.Error(503, "usage took too long to measure");
    } else {
      c.Error(500, "failed to read usage");
    }
    return;
  }
  c.JSON(200, http::Obj({{"usage", user::ToJSON(*usage)}}));
}

}  // namespace orventa::auth
