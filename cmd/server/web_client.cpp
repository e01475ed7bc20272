#include "cmd/server/app.h"
#include "internal/http/context.h"

namespace orventa::server {

Status RegisterWebClient(http::Router& router, App& app) {
  (void)app;
  // Until the embedded client is served, every unmatched request gets the
  // JSON 404.
  router.NoRoute([](http::Context& c) { c.Error(404, "not found"); });
  return Ok();
}

}  // namespace orventa::server
