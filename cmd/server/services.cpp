#include "cmd/server/app.h"
#include "internal/common/log.h"
#include "internal/common/path.h"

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
  app.observers = std::make_unique<file::StoreObservers>();
  app.observers->Add(app.media->Observer());
  // The name index follows every change, and every walk the media indexer
  // makes of a tree (at start-up, then every 6 hours and after removals).
  app.names = std::make_unique<file::NameIndex>(*app.db, *app.storage);
  app.observers->Add(*app.names);
  app.observers->Add(app.media->DigestObserver());
  app.media->Indexer().setListingObserver(*app.observers);
  // The indexer's background work runs as long as the process.
  app.media->ConfigureMediaIndex(Context::Background(), app.thumbnailDir);
  app.files = file::NewHandler(*app.storage, *app.db, *app.observers);
  app.files->ConfigureSearch(*app.names);
  app.files->ConfigureStreamAuth(app.cfg.JWTSecret, *app.users);
  // Share links serve through the file handler; their tickets are signed
  // with the same key as every other token.
  app.shareLinks = std::make_unique<share::Repository>(*app.db);
  app.shares = std::make_unique<share::Handler>(*app.shareLinks, *app.files, *app.storage, app.cfg.JWTSecret,
                                                app.cfg.PublicURL);

  // An account's data lies in its rows and in a folder named after its id
  // below each of these roots: its files, its notes, its thumbnails.
  app.accountTrees.push_back(std::make_unique<storage::LocalStorage>(path::Join(app.cfg.DataDir, "notes")));
  app.accountTrees.push_back(std::make_unique<storage::LocalStorage>(app.thumbnailDir));
  std::vector<storage::StorageBackend*> trees{app.storage.get()};
  for (const auto& tree : app.accountTrees) trees.push_back(tree.get());
  app.accountData = std::make_unique<user::AccountData>(*app.users, *app.db, *app.storage, std::move(trees));
  app.authHandler->SetAccountData(app.accountData.get());
}

}  // namespace orventa::server
