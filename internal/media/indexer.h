// The media index: one media_assets row per image or video of a user's
// tree, kept in step in the background, and the thumbnail passes over the
// rows that wait for a picture. Nothing here reports to a caller or logs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/error.h"
#include "internal/file/store_observer.h"
#include "internal/media/keyed_mutex.h"
#include "internal/meta/db.h"
#include "internal/storage/storage.h"

namespace orventa::media {

inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindVideo = "video";

// "image", "video", or "" when the path's extension names neither.
std::string_view mediaKind(std::string_view path);

// One version of a file: "<size>:<modification time in ns>".
std::string versionKey(std::int64_t size, std::int64_t mod_time_nanos);

// A row that waits for a thumbnail.
struct pendingAsset {
  std::int64_t id = 0;
  std::string path;
  std::string kind;
  std::string versionKey;
};

// A row whose file is gone.
struct staleAsset {
  std::string path;
  std::string thumbnailPath;
};

class mediaIndexer final : public file::StoreObserver {
 public:
  mediaIndexer(meta::DB& db, storage::StorageBackend& store);
  // Ends the background work (cancelling it) and waits for it.
  ~mediaIndexer();
  mediaIndexer(const mediaIndexer&) = delete;
  mediaIndexer& operator=(const mediaIndexer&) = delete;

  void setThumbnailDir(std::string dir) { thumbnailDir = std::move(dir); }
  // Who else hears of each walk of a whole tree (TreeListed), set before
  // start.
  void setListingObserver(file::StoreObserver& o) { listingObserver = &o; }

  // A file written through the file routes: indexed with its time.
  void FileStored(const Context& ctx, std::int64_t user, std::string_view path, std::int64_t millis) override;
  // A removal through the file routes: the user is rescanned.
  void TreeChanged(std::int64_t user) override { trigger(user); }
  // The rows below from take the new paths, keeping their ids and so their
  // thumbnails; rows that stood at to go.
  void TreeMoved(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to) override;
  // The rows below from get copies at to; a copy whose picture is made
  // shares it (a second link), the others wait for the next pass.
  void TreeCopied(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to) override;

  // A pass over all users now and every 6 hours, until ctx ends.
  void start(const Context& ctx);
  // A full rescan of the user in the background; coalesces with a running one.
  void trigger(std::int64_t user);
  // True while a scan task for the user exists.
  bool isScanning(std::int64_t user);
  // Indexes one just-written file, then makes its thumbnail in the background.
  void indexPath(const Context& ctx, std::int64_t user, std::string_view path);
  // Records the capture time (ms since the epoch; values below 1 are ignored).
  void setOriginalTime(const Context& ctx, std::int64_t user, std::string_view path,
                       std::int64_t millis);
  void scanAllUsers(const Context& ctx);
  // Reconciles the user's rows with the user's files.
  Status scanUser(const Context& ctx, std::int64_t user);
  // Makes thumbnails for the user's pending rows, newest first.
  void processPending(const Context& ctx, std::int64_t user);

  // Makes one thumbnail and records the outcome in the row named by id and
  // version key (thumbnail.cpp).
  void generateThumbnail(const Context& ctx, std::int64_t user, std::int64_t id, const std::string& path,
                         const std::string& kind, const std::string& versionKey);
  // Records a failed attempt (thumbnail.cpp).
  void failThumbnail(const Context& ctx, std::int64_t id, const std::string& versionKey, const Error& err);
  // Puts rows left at "processing" by an earlier process back to "pending"
  // (thumbnail.cpp); start() runs it before the first pass.
  void requeueInterrupted();

  // Waits until no background task runs (tests).
  void waitIdle();
  // Cancels the background work and waits until it has noticed; work asked
  // for later ends at once.
  void stop();

 private:
  // Runs fn on a background thread counted by the indexer; false when no
  // thread could be started.
  bool spawn(std::function<void()> fn);
  // Drops temporary files that a killed write left behind, and upload
  // sessions whose removal a kill cut short; takes every temporary file
  // out of entries.
  void removeStaleTemps(const Context& ctx, std::int64_t user, std::vector<storage::Entry>& entries);
  // What was last written before this is a leftover: anything older than
  // the process (nothing of it can still be running), or older than
  // storage::kStaleTempAge.
  std::int64_t leftoverCutoff() const;
  // Removes the rows at and below path, in a transaction the caller holds,
  // and adds their thumbnail files to thumbnails.
  Status dropRowsAt(meta::Conn& conn, std::int64_t user, std::string_view path,
                    std::vector<std::string>& thumbnails);
  // Gives the row at path the name and kind its last element now calls for,
  // or removes it (adding its thumbnail to thumbnails) when the new name is
  // not media. False when there is no row at path.
  Result<bool> renameRow(meta::Conn& conn, std::int64_t user, std::string_view path, std::string_view now,
                         std::vector<std::string>& thumbnails);

  meta::DB& db;
  storage::StorageBackend& store;
  // Wall-clock nanoseconds when the indexer was made, at start-up.
  const std::int64_t startedAt;
  std::string thumbnailDir;
  file::StoreObserver* listingObserver = nullptr;
  // One writer per thumbnail file: overlapping passes take turns.
  keyedMutex thumbnailWrites;

  std::mutex mu;  // guards scanning and rescan only
  std::unordered_map<std::int64_t, bool> scanning;
  std::unordered_map<std::int64_t, bool> rescan;

  // Lifetime of the background work: cancelled by the destructor.
  Context life = Context::Background();
  std::optional<Context> periodic;
  std::mutex tasksMu;
  std::condition_variable tasksDone;
  int tasks = 0;
};

// The media upsert: inserts the row as "pending", or refreshes it keeping
// the thumbnail state when the version is unchanged (a failed one is tried
// again) and resetting it when the version changed.
Status upsertMedia(meta::Conn& conn, std::int64_t user, std::string_view path, std::string_view name,
                   std::int64_t size, std::string_view kind, std::string_view modTime,
                   std::string_view versionKey, std::string_view now);

}  // namespace orventa::media
