/*
 * Builds two request filters: RequireAuth turns an access token into a checked account and stores
 * the identity and the account row in the context, and RequireAdmin then compares the stored role.
 */
#include "internal/auth/middleware.h"

#include "internal/auth/cross_site.h"
#include "internal/auth/identity.h"
#include "internal/auth/jwt.h"

namespace orventa::auth {

namespace {
constexpr const char* kAccountKey = "auth.account";
}  // namespace

const user::User* AuthenticatedAccount(const http::Context& c) { return c.GetAs<user::User>(kAccountKey); }

http::HandlerFunc Middleware::RequireAuth() const {
  return [this](http::Context& c) {
    std::string token = extractToken(c.Req());
    if (token.empty()) {
      c.AbortWithError(401, "authentication required");
      return;
    }
    auto claims = ParseAccessToken(secret_, token);
    if (!claims) {
      c.AbortWithError(401, "invalid or expired token");
      return;
    }
    auto account = users_.GetByID(claims->UserID);
    // A token whose version differs from the account's is refused, so raising TokenVersion ends
    // every token issued before.
    if (!account || account->Disabled || account->TokenVersion != claims->TokenVersion) {
      c.AbortWithError(401, "account disabled or session expired");
      return;
    }
    // Only cookie-borne tokens get the cross-site check; a true result stops here before any
    // identity is set.
    if (!hasBearerToken(c.Req()) && refuseCrossSiteCookieRequest(c)) return;
    SetIdentity(c, account->ID, account->Username, account->Role);
    c.Set(kAccountKey, std::move(*account));
  };
}

http::HandlerFunc Middleware::RequireAdmin() const {
  return [](http::Context& c) {
    if (CurrentRole(c) != user::kRoleAdmin) c.AbortWithError(403, "administrator access required");
  };
}

}  // namespace orventa::auth
