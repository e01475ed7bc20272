// The caller's identity as request authentication leaves it in the request
// context. Handlers take the caller only from here, never from the request.
#pragma once

#include <cstdint>
#include <string>

#include "internal/http/context.h"

namespace orventa::auth {

inline constexpr const char* kUserIDKey = "user_id";    // std::int64_t
inline constexpr const char* kUsernameKey = "username";  // std::string
inline constexpr const char* kRoleKey = "role";          // std::string

inline void SetIdentity(http::Context& c, std::int64_t id, const std::string& username, const std::string& role) {
  c.Set(kUserIDKey, id);
  c.Set(kUsernameKey, username);
  c.Set(kRoleKey, role);
}

// 0 when the context carries no identity.
inline std::int64_t CurrentUserID(const http::Context& c) {
  const auto* id = c.GetAs<std::int64_t>(kUserIDKey);
  return id ? *id : 0;
}

inline std::string CurrentRole(const http::Context& c) {
  const auto* role = c.GetAs<std::string>(kRoleKey);
  return role ? *role : std::string();
}

}  // namespace orventa::auth
