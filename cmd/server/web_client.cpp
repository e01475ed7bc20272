/*
 * Adds the web client's routes by handing the router to web::Register and returning its status.
 */
#include "cmd/server/app.h"
#include "internal/web/embed.h"

namespace orventa::server {

Status RegisterWebClient(http::Router& router, App& app) {
  (void)app;
  return web::Register(router);
}

}  // namespace orventa::server
