// The router's handler for requests that match no route: a JSON 404 for
// API and WebDAV paths, the named file of the embedded client when it
// exists, and the client's start page for every other path, so that the
// client's own page addresses load directly.
#pragma once

#include <memory>
#include <span>

#include "internal/common/error.h"
#include "internal/http/context.h"
#include "internal/http/router.h"
#include "internal/web/assets.h"
#include "internal/web/tree.h"

namespace orventa::web {

http::HandlerFunc NewFallback(std::shared_ptr<const Tree> tree);

// Builds the tree from files and installs its fallback on router.
Status RegisterFiles(http::Router& router, std::span<const EmbeddedFile> files);

}  // namespace orventa::web
