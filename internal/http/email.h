// The mail-address form the "email" validation rule accepts: a dot-separated
// local part of address characters (or a quoted one), "@", and a domain of
// at least two labels whose last label begins and ends with a letter, with
// an optional final dot. Letters beyond ASCII from the usual ranges of the
// Basic Multilingual Plane count as letters.
#pragma once

#include <string_view>

namespace orventa::http {

bool IsEmailAddress(std::string_view s);

}  // namespace orventa::http
