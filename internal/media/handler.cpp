#include "internal/media/handler.h"

namespace orventa::media {

Handler::Handler(storage::StorageBackend& store_, meta::DB& db_)
    : store(store_),
      db(db_),
      indexer(std::make_unique<mediaIndexer>(db_, store_)),
      digests(std::make_unique<file::ContentDigests>(db_, store_)) {}

Handler::~Handler() = default;

std::unique_ptr<Handler> NewHandler(storage::StorageBackend& store, meta::DB& db) {
  return std::make_unique<Handler>(store, db);
}

void Handler::ConfigureMediaIndex(const Context& ctx, std::string thumbnailDir) {
  indexer->setThumbnailDir(std::move(thumbnailDir));
  indexer->start(ctx);
}

}  // namespace orventa::media
