#include "internal/media/handler.h"

#include "internal/media/backup.h"

namespace orventa::media {

Handler::Handler(storage::StorageBackend& store_, meta::DB& db_)
    : store(store_),
      db(db_),
      indexer(std::make_unique<mediaIndexer>(db_, store_)),
      // Uploads to a path a backup waits for are hashed as they come in,
      // so that the backup's verified completion reads nothing again.
      digests(std::make_unique<file::ContentDigests>(
          db_, store_, [&db = db_](std::int64_t user, std::string_view path) { return backupAwaits(db, user, path); })) {}

Handler::~Handler() = default;

std::unique_ptr<Handler> NewHandler(storage::StorageBackend& store, meta::DB& db) {
  return std::make_unique<Handler>(store, db);
}

void Handler::ConfigureMediaIndex(const Context& ctx, std::string thumbnailDir) {
  indexer->setThumbnailDir(std::move(thumbnailDir));
  indexer->start(ctx);
}

}  // namespace orventa::media
