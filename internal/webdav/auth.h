// HTTP Basic authentication in front of the WebDAV handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/http/context.h"
#include "internal/user/repository.h"

namespace orventa::webdav {

struct basicCredentials {
  std::string username;
  std::string password;
};

// The credentials of an Authorization header value ("Basic" in any letter
// case, then base64 of "name:password"); nullopt when it is not that.
std::optional<basicCredentials> parseBasicAuth(std::string_view header);

// Failed Basic attempts a client address may make in one minute; after
// them every attempt from it, with the right password too, answers 429
// until the minute has passed, as the login route does.
inline constexpr int kDavFailuresPerMinute = 10;

// Runs next with the account's id under kDavUserKey when the request
// carries the Basic credentials of an enabled account; otherwise answers
// 401 with the Basic challenge, whatever the cause, or 429 once the
// client's failures are used up. A password proven right is remembered
// for a few minutes against the account's state (auth::VerifiedPasswords),
// so a client repeating its credentials pays bcrypt once.
http::HandlerFunc davAuthenticate(user::Repository& users, http::HandlerFunc next);

}  // namespace orventa::webdav
