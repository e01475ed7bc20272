// Password hashing: bcrypt version 2a, cost 10.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace orventa::auth {

inline constexpr int kBcryptCost = 10;

// bcrypt keys are at most 72 bytes; longer passwords are refused rather
// than silently truncated.
inline const Error ErrPasswordTooLong("bcrypt: password length exceeds 72 bytes");

// The 60-character "$2a$10$..." text of a new salted hash.
Result<std::string> HashPassword(std::string_view password);

// Whether password matches the stored hash. An unreadable hash never
// matches. The final comparison takes the same time wherever the texts
// differ.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace orventa::auth
