// The static file handler over an embedded tree: content type by
// extension, index.html for folders, redirects that put folder paths in
// their canonical form, a plain listing for folders without index.html,
// and ranges and conditional requests through the content server. Every
// answer carries the client's Content-Security-Policy and X-Frame-Options
// DENY.
#pragma once

#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/web/tree.h"

namespace orventa::web {

// Answers req from tree by the request's (decoded) path.
void ServeStatic(const Tree& tree, http::Request& req, http::ResponseWriter& w);

}  // namespace orventa::web
