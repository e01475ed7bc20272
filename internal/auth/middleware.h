// Request authentication filters. RequireAuth admits a request only with a
// valid access token of an enabled account whose sessions have not ended
// since the token was issued, and leaves the caller's identity (read from
// the account row, not from the token) in the request context.
#pragma once

#include <string>

#include "internal/http/context.h"
#include "internal/user/repository.h"

namespace orventa::auth {

class Middleware {
 public:
  Middleware(std::string secret, user::Repository& users) : secret_(std::move(secret)), users_(users) {}

  http::HandlerFunc RequireAuth() const;
  // Runs after RequireAuth: only the role "admin" passes.
  http::HandlerFunc RequireAdmin() const;

 private:
  std::string secret_;
  user::Repository& users_;
};

// The account row RequireAuth read for this request; nullptr when the
// request did not pass RequireAuth.
const user::User* AuthenticatedAccount(const http::Context& c);

inline Middleware NewMiddleware(std::string secret, user::Repository& users) {
  return Middleware(std::move(secret), users);
}

}  // namespace orventa::auth
