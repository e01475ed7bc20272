// The media Handler: the photo and video routes below /api/files, with the
// media indexer behind them. Each group of routes lives in its own file:
//   thumbnail.cpp  Thumbnail (and the indexer's generateThumbnail)
//   listing.cpp    Media
//   backup.cpp     PrepareBackup, CompleteBackup, BackupStatus
#pragma once

#include <memory>
#include <string>

#include "internal/common/context.h"
#include "internal/file/content_digests.h"
#include "internal/file/store_observer.h"
#include "internal/http/context.h"
#include "internal/media/indexer.h"
#include "internal/meta/db.h"
#include "internal/storage/storage.h"

namespace orventa::media {

class Handler {
 public:
  Handler(storage::StorageBackend& store, meta::DB& db);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Sets the thumbnail folder and starts the indexer's background work.
  void ConfigureMediaIndex(const Context& ctx, std::string thumbnailDir);
  // Ends the indexer's background work before the database closes.
  void StopMediaIndex() { indexer->stop(); }
  // Where the file routes report the files they write and remove.
  file::StoreObserver& Observer() { return *indexer; }

  // GET /thumbnail?id=&path=
  void Thumbnail(http::Context& c);
  // GET /media
  void Media(http::Context& c);

  // Device backup registry.
  void PrepareBackup(http::Context& c);
  void CompleteBackup(http::Context& c);
  void BackupStatus(http::Context& c);

  mediaIndexer& Indexer() { return *indexer; }
  // Where uploads report the digests they computed, for verified backups.
  file::StoreObserver& DigestObserver() { return *digests; }

 private:
  storage::StorageBackend& store;
  meta::DB& db;
  std::unique_ptr<mediaIndexer> indexer;
  std::unique_ptr<file::ContentDigests> digests;
};

std::unique_ptr<Handler> NewHandler(storage::StorageBackend& store, meta::DB& db);

}  // namespace orventa::media
