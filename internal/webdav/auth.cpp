#include "internal/webdav/auth.h"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "internal/auth/password.h"
#include "internal/auth/ratelimit.h"
#include "internal/http/content.h"
#include "internal/http/headers.h"
#include "internal/webdav/file_system.h"
#include "internal/webdav/webdav.h"

namespace orventa::webdav {

namespace {

int base64Value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

// Standard base64 with its padding; nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    std::array<int, 4> v{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char ch = s[i + k];
      if (ch == '=' && i + 4 == s.size() && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64Value(ch);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

void refuse(http::ResponseWriter& w) {
  w.Header().Set("WWW-Authenticate", "Basic realm=\"" + std::string(kDavRealm) + "\"");
  http::TextError(w, 401, "unauthorized");
}

}  // namespace

std::optional<basicCredentials> parseBasicAuth(std::string_view header) {
  constexpr std::string_view kScheme = "Basic ";
  if (header.size() < kScheme.size() || !http::EqualFold(header.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = header.substr(kScheme.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  auto decoded = decodeBase64(rest);
  if (!decoded) return std::nullopt;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return basicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

http::HandlerFunc davAuthenticate(user::Repository& users, http::HandlerFunc next) {
  auto failures = std::make_shared<auth::RateLimiter>(kDavFailuresPerMinute);
  // File managers send the same credentials with every request; bcrypt
  // runs for a first or a wrong password only.
  auto verified = std::make_shared<auth::VerifiedPasswords>();
  return [&users, failures, verified, next = std::move(next)](http::Context& c) {
    auto header = c.Req().Header("Authorization");
    auto creds = header ? parseBasicAuth(*header) : std::nullopt;
    // A request without credentials is how clients learn the realm; only
    // guesses count.
    if (!creds) return refuse(c.Writer());
    // Each attempt counts until it has succeeded, so guesses sent at once
    // are held to the limit too.
    const std::string client = c.ClientIP();
    if (!failures->Allow(client)) return c.Error(429, auth::kTooManyRequests);
    auto account = users.GetByUsername(creds->username);
    // An unknown name costs a bcrypt comparison too, so the time of the
    // answer does not tell who has an account.
    bool match = false;
    if (account) {
      // The row read here is the account as it is now: a changed password,
      // token version or a disabled account never matches a remembered
      // proof.
      const auth::VerifiedPasswords::Account state{account->Username, account->PasswordHash,
                                                   account->TokenVersion};
      match = !account->Disabled && verified->Recall(state, creds->password);
      if (!match) {
        match = auth::CheckPassword(account->PasswordHash, creds->password);
        if (match && !account->Disabled) verified->Remember(state, creds->password);
      }
    } else {
      auth::CheckPasswordOfNoAccount(creds->password);
    }
    if (!account || account->Disabled || !match) return refuse(c.Writer());
    failures->Forgive(client);
    c.Set(kDavUserKey, account->ID);
    next(c);
  };
}

}  // namespace orventa::webdav
