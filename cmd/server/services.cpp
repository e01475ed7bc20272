#include "cmd/server/app.h"

namespace orventa::server {

void BuildServices(App& app) {
  // Built here, in this order, as their domains land: the user repository,
  // the note repository, the auth handler, the middleware, the note handler,
  // then the file handler with its media indexer (started on
  // app.thumbnailDir) and its stream-ticket settings.
  app.users = std::make_unique<user::Repository>(*app.db);
  app.authHandler = std::make_unique<auth::Handler>(*app.users, *app.db, app.cfg);
  app.authMiddleware = std::make_unique<auth::Middleware>(app.cfg.JWTSecret, *app.users);
}

}  // namespace orventa::server
