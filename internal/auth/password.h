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

// A bcrypt hash of the same version and cost as every stored one, of a
// password nobody uses.
inline constexpr std::string_view kDummyPasswordHash =
    "$2a$10$Q7r0mD1t6cXkP2vB9sLwJePhZiP.IyJHVUvTKNudQwX6ztp25iuLO";

// Costs what CheckPassword costs against a stored hash, and never matches:
// run where no account was found, so that the time of the answer does not
// tell which user names have one.
void CheckPasswordOfNoAccount(std::string_view password);

}  // namespace orventa::auth
