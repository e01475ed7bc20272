// Reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace orventa::http {

// The standard reason phrase, or empty for an unknown code.
std::string_view StatusText(int code);

}  // namespace orventa::http
