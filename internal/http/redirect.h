// Writes a redirect answer: the Location header and, for GET, a short HTML
// body naming the target.
#pragma once

#include <string_view>

#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace orventa::http {

// url is used as given (bytes outside ASCII are percent-escaped).
void WriteRedirect(const Request& req, ResponseWriter& w, int status, std::string_view url);

}  // namespace orventa::http
