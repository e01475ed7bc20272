// The three credentials: signed access tokens, signed stream tickets and
// opaque refresh (and password-reset) tokens.
//
// Access tokens and stream tickets are JWS compact tokens signed with
// HMAC-SHA256 under the configured secret. Verification accepts HS256, HS384
// and HS512 and nothing else. Refresh tokens are random hex texts that are
// stored only as HashToken(token).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/http/request.h"

namespace orventa::auth {

inline constexpr std::int64_t kAccessTokenTTLSeconds = 15 * 60;
inline constexpr std::int64_t kStreamTokenTTLSeconds = 6 * 60 * 60;
inline constexpr std::string_view kIssuer = "orventa";
inline constexpr std::string_view kStreamAudience = "media-stream";

// The registered claims a token may carry. Times are whole seconds since
// the Unix epoch; absent members are nullopt or empty.
struct RegisteredClaims {
  std::string Issuer;
  std::string Subject;
  std::vector<std::string> Audience;
  std::optional<std::int64_t> ExpiresAt;
  std::optional<std::int64_t> NotBefore;
  std::optional<std::int64_t> IssuedAt;
  std::string ID;
};

struct AccessClaims {
  std::int64_t UserID = 0;
  std::string Username;
  std::string Role;
  std::int64_t TokenVersion = 0;
  RegisteredClaims Registered;

  std::optional<std::int64_t> GetExpirationTime() const { return Registered.ExpiresAt; }
  std::optional<std::int64_t> GetIssuedAt() const { return Registered.IssuedAt; }
  std::optional<std::int64_t> GetNotBefore() const { return Registered.NotBefore; }
  const std::string& GetIssuer() const { return Registered.Issuer; }
  const std::string& GetSubject() const { return Registered.Subject; }
  const std::vector<std::string>& GetAudience() const { return Registered.Audience; }
};

struct StreamClaims {
  std::int64_t UserID = 0;
  std::string Path;
  std::int64_t TokenVersion = 0;
  RegisteredClaims Registered;

  std::optional<std::int64_t> GetExpirationTime() const { return Registered.ExpiresAt; }
  std::optional<std::int64_t> GetIssuedAt() const { return Registered.IssuedAt; }
  std::optional<std::int64_t> GetNotBefore() const { return Registered.NotBefore; }
  const std::string& GetIssuer() const { return Registered.Issuer; }
  const std::string& GetSubject() const { return Registered.Subject; }
  const std::vector<std::string>& GetAudience() const { return Registered.Audience; }
};

// A share link's ticket: proof, for one hour, that its visitor gave the
// link's password.
inline constexpr std::int64_t kShareTicketTTLSeconds = 60 * 60;
inline constexpr std::string_view kShareTicketAudience = "share-ticket";

inline const Error ErrInvalidStreamToken("invalid stream token");
inline const Error ErrInvalidShareTicket("invalid share ticket");

using Clock = std::chrono::system_clock;

// A 15-minute access token for the account.
Result<std::string> GenerateAccessToken(std::string_view secret, std::int64_t user_id,
                                        std::string_view username, std::string_view role,
                                        std::int64_t token_version, Clock::time_point now = Clock::now());
// Verifies signature, algorithm, time and that no audience is present.
Result<AccessClaims> ParseAccessToken(std::string_view secret, std::string_view token,
                                      Clock::time_point now = Clock::now());

// A 6-hour ticket that opens one file path of the account.
Result<std::string> GenerateStreamToken(std::string_view secret, std::int64_t user_id,
                                        std::string_view path, std::int64_t token_version,
                                        Clock::time_point now = Clock::now());
// Every failure is ErrInvalidStreamToken.
Result<StreamClaims> ParseStreamToken(std::string_view secret, std::string_view token,
                                      Clock::time_point now = Clock::now());

// A ticket that opens the share link with this id.
Result<std::string> GenerateShareTicket(std::string_view secret, std::int64_t share_id,
                                        Clock::time_point now = Clock::now());
// The id of the share link the ticket opens; every failure (bad signature,
// expired, another kind of token) is ErrInvalidShareTicket.
Result<std::int64_t> ParseShareTicket(std::string_view secret, std::string_view token,
                                      Clock::time_point now = Clock::now());

// 32 random bytes as 64 lowercase hex digits.
Result<std::string> GenerateRefreshToken();
// SHA-256 of the token text as 64 lowercase hex digits.
std::string HashToken(std::string_view token);

// The access token a request carries: the rest of an "Authorization:
// Bearer " header, else the "access_token" cookie; empty when none.
std::string extractToken(const http::Request& req);
// Whether extractToken takes the token from the Authorization header (not
// from the cookie).
bool hasBearerToken(const http::Request& req);

}  // namespace orventa::auth
