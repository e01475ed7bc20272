// Session, password-reset and user-administration endpoints.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/config/config.h"
#include "internal/http/context.h"
#include "internal/auth/session_store.h"
#include "internal/meta/db.h"
#include "internal/user/account_data.h"
#include "internal/user/repository.h"

namespace orventa::auth {

inline const Error ErrInvalidRefreshToken("invalid refresh token");

inline constexpr std::int64_t kRefreshTokenTTLSeconds = 30 * 24 * 60 * 60;
inline constexpr std::int64_t kResetTokenTTLSeconds = 15 * 60;

class Handler {
 public:
  // Delivers one message to one address.
  using MailFunc = std::function<Status(std::string_view to, std::string_view message)>;

  Handler(user::Repository& users, meta::DB& db, const config::Config& cfg);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Sessions.
  void RegistrationStatus(http::Context& c);
  void Register(http::Context& c);
  void Login(http::Context& c);
  void Refresh(http::Context& c);
  void Logout(http::Context& c);
  void Me(http::Context& c);

  // Password reset by mail.
  void ForgotPassword(http::Context& c);
  void ResetPassword(http::Context& c);

  // The caller's own account (behind RequireAuth): a new password, whether
  // the current one is a one-time password, and the signed-in sessions.
  void ChangePassword(http::Context& c);
  void PasswordStatus(http::Context& c);
  void ListSessions(http::Context& c);
  void EndSession(http::Context& c);

  // Administration (behind RequireAuth and RequireAdmin).
  void ListUsers(http::Context& c);
  void UpdateUser(http::Context& c);
  void CreateUser(http::Context& c);
  void ResetUserPassword(http::Context& c);
  void DeleteUser(http::Context& c);
  void Usage(http::Context& c);

  // The accounts' stored data, for deletion and usage; without it those two
  // answer 500.
  void SetAccountData(user::AccountData* data) { accountData_ = data; }

  // Replaces the SMTP delivery (tests).
  void SetMailer(MailFunc mail) { mail_ = std::move(mail); }

 private:
  struct Session {
    std::string access_token;
    std::string refresh_token;
  };
  struct Rotated {
    Session session;
    user::User account;
  };

  // user_agent describes the client for the session list.
  Result<Session> issueTokens(const user::User& account, std::string_view user_agent);
  Result<Rotated> rotateRefreshToken(const std::string& refresh_token, std::string_view user_agent);
  void setCookies(http::Context& c, const Session& s) const;
  static void clearCookies(http::Context& c);
  void answerSession(http::Context& c, int status, const Session& s, const user::User& account) const;
  Status sendPasswordResetEmail(std::string_view to, std::string_view token);
  static void handleUserUpdateError(http::Context& c, const Error& err);
  // Whether mail can be sent at all.
  bool mailConfigured() const;
  // Makes, stores and mails a reset token for the account; an undelivered
  // token is revoked again.
  Status mailResetToken(const user::User& account);
  // The account row of a registration or an administrator's creation, with
  // the password hashed; answers 500 itself and returns nullopt on failure.
  std::optional<user::User> newAccount(http::Context& c, std::string username, std::string email,
                                       std::string_view password);
  // Hashes and stores a new password (which ends every session of the
  // account); answers the error itself and returns false on failure.
  bool storePassword(http::Context& c, std::int64_t id, std::string_view password, bool must_change,
                     std::string_view failure);

  user::Repository& userRepo;
  meta::DB& db;
  const config::Config& cfg;
  MailFunc mail_;
  SessionStore sessions_;
  user::AccountData* accountData_ = nullptr;
};

}  // namespace orventa::auth
