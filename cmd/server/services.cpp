#include "cmd/server/app.h"
#include "internal/common/log.h"

namespace orventa::server {

void BuildServices(App& app) {
  // Built here, in this order, as their domains land: the user repository,
  // the note repository, the auth handler, the middleware, the note handler,
  // then the media handler with its indexer (started on
  // app.thumbnailDir) and the file handler with its stream-ticket settings.
  app.users = std::make_unique<user::Repository>(*app.db);
  app.notes = std::make_unique<note::Repository>(*app.db, app.cfg.DataDir);
  // Before any request: finish note changes a crash interrupted. A failure
  // (a full disk, say) leaves the rest for the next start; reads still work.
  if (auto st = app.notes->Recover(); !st) log::Printf("note recovery incomplete: {}", st.error().message());
  app.authHandler = std::make_unique<auth::Handler>(*app.users, *app.db, app.cfg);
  app.authMiddleware = std::make_unique<auth::Middleware>(app.cfg.JWTSecret, *app.users);
  app.noteHandler = std::make_unique<note::Handler>(*app.notes);

  app.media = media::NewHandler(*app.storage, *app.db);
  // The indexer's background work runs as long as the process.
  app.media->ConfigureMediaIndex(Context::Background(), app.thumbnailDir);
  app.files = file::NewHandler(*app.storage, *app.db, app.media->Observer());
  app.files->ConfigureStreamAuth(app.cfg.JWTSecret, *app.users);
}

}  // namespace orventa::server
