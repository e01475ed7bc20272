/*
 * Installs the compiled-in client files as the router's fallback, through RegisterFiles.
 */
#include "internal/web/embed.h"

#include "internal/web/assets.h"
#include "internal/web/fallback.h"

namespace orventa::web {

Status Register(http::Router& router) { return RegisterFiles(router, ClientFiles()); }

}  // namespace orventa::web
