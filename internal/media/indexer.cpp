/*
 * Keeps the media_assets table in step with each user's stored files and makes thumbnails for its
 * rows. start requeues interrupted rows, then a background loop triggers a scan of every user now
 * and every kScanPeriod; trigger runs at most one scan task per user and folds requests that
 * arrive meanwhile into one more round. A scan lists the tree, clears leftover temporary files,
 * upserts a row per image or video and deletes rows whose file is gone, then processPending claims
 * pending rows and makes their pictures on a few threads. The observer calls change rows directly,
 * and every background thread goes through spawn, whose task count lets stop and waitIdle wait.
 */
#include "internal/media/indexer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/file/chunk.h"
#include "internal/media/thumbnail.h"
#include "internal/storage/local.h"

namespace orventa::media {

using file::chunkMetadataPath;
using file::chunkSessionPath;
using file::isUploadID;

namespace {

// The loop in start sleeps six hours between passes over all users, while each scan task gets its
// own 30-minute deadline from life.
constexpr auto kScanPeriod = std::chrono::hours(6);
constexpr auto kScanTimeLimit = std::chrono::minutes(30);
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Pictures of one pass decoded at once (each holds its decoder's memory).
constexpr std::size_t kThumbnailWorkers = 2;

constexpr std::array<std::string_view, 9> kImageExtensions = {".avif", ".bmp", ".gif",  ".heic", ".heif",
                                                               ".jpeg", ".jpg", ".png", ".webp"};
constexpr std::array<std::string_view, 6> kVideoExtensions = {".avi", ".m4v", ".mkv", ".mov", ".mp4", ".webm"};

// Division rounding toward negative infinity rather than toward zero: floorDiv(-1, 1000000000)
// gives -1 where plain division gives 0, so a time just before the epoch falls in the earlier
// second.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The mod_time column holds whole seconds: 1500000000 ns becomes second 1, and the nanoseconds
// survive only in the version key.
std::string wholeSeconds(std::int64_t nanos) { return meta::FormatTimeSeconds(floorDiv(nanos, kNanosPerSecond)); }

std::int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads the fractional time form back into nanoseconds.
std::optional<std::int64_t> parseNanos(std::string_view text) {
  // The fraction between the dot and the Z is padded on the right to nine digits, so .25 gives
  // 250000000 ns; the dot and digits are cut out and the rest, Z included, goes to
  // ParseTimeSeconds. No Z after the dot, no digits, more than nine, or a non-digit give nullopt;
  // text without a dot has no fraction.
  std::int64_t frac = 0;
  std::string whole(text);
  if (const std::size_t dot = text.find('.'); dot != std::string_view::npos) {
    const std::size_t z = text.find('Z', dot);
    if (z == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(dot + 1, z - dot - 1);
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    for (std::size_t i = 0; i < 9; ++i) {
      const char ch = i < digits.size() ? digits[i] : '0';
      if (ch < '0' || ch > '9') return std::nullopt;
      frac = frac * 10 + (ch - '0');
    }
    whole = std::string(text.substr(0, dot)) + std::string(text.substr(z));
  }
  const auto secs = meta::ParseTimeSeconds(whole);
  if (!secs) return std::nullopt;
  return *secs * kNanosPerSecond + frac;
}

// Turns backslashes into slashes, so the rows written from observer calls use the '/' that
// lastElement and the at-or-below condition split on.
std::string slashed(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace

// Only the last path element counts, and its extension starts at its last dot and is lowercased:
// a/b.tar.JPG gives .jpg and so image, a dot in a folder name does not matter, and a name without
// a dot gives the empty kind.
std::string_view mediaKind(std::string_view path) {
  std::size_t start = path.find_last_of("/\\");
  start = start == std::string_view::npos ? 0 : start + 1;
  const std::string_view last = path.substr(start);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(last.substr(dot));
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (std::find(kImageExtensions.begin(), kImageExtensions.end(), ext) != kImageExtensions.end()) return kKindImage;
  if (std::find(kVideoExtensions.begin(), kVideoExtensions.end(), ext) != kVideoExtensions.end()) return kKindVideo;
  return {};
}

// Size 2048 and modification time 5000000000 ns give 2048:5000000000; a change in either makes a
// new key, which upsertMedia and the claims compare.
std::string versionKey(std::int64_t size, std::int64_t mod_time_nanos) {
  return std::to_string(size) + ":" + std::to_string(mod_time_nanos);
}

// Conflicts are on (user_id, path): a new row starts pending with created_at and updated_at both
// now, while an existing row keeps its id and created_at.
Status upsertMedia(meta::Conn& conn, std::int64_t user, std::string_view path, std::string_view name,
                   std::int64_t size, std::string_view kind, std::string_view modTime,
                   std::string_view versionKey, std::string_view now) {
  // SET expressions all read the row as it was, so the version test sees the
  // stored key even though version_key is assigned in the same statement.
  auto r = conn.Exec(
      "INSERT INTO media_assets (user_id, path, name, size, kind, mod_time, version_key, thumbnail_status, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending', ?8, ?8) "
      "ON CONFLICT(user_id, path) DO UPDATE SET name = excluded.name, size = excluded.size, "
      "kind = excluded.kind, mod_time = excluded.mod_time, "
      "thumbnail_status = CASE WHEN media_assets.version_key = excluded.version_key THEN "
      "(CASE WHEN media_assets.thumbnail_status = 'failed' THEN 'pending' ELSE media_assets.thumbnail_status END) "
      "ELSE 'pending' END, "
      "thumbnail_path = CASE WHEN media_assets.version_key = excluded.version_key THEN media_assets.thumbnail_path "
      "ELSE '' END, "
      "thumbnail_error = CASE WHEN media_assets.version_key = excluded.version_key THEN "
      "media_assets.thumbnail_error ELSE '' END, "
      "version_key = excluded.version_key, updated_at = excluded.updated_at",
      {meta::Arg(user), meta::Arg(path), meta::Arg(name), meta::Arg(size), meta::Arg(kind), meta::Arg(modTime),
       meta::Arg(versionKey), meta::Arg(now)});
  if (!r) return Fail(r.error());
  return Ok();
}

// startedAt is read once here; leftoverCutoff measures from it what this process could still be
// writing.
mediaIndexer::mediaIndexer(meta::DB& db_, storage::StorageBackend& store_)
    : db(db_), store(store_), startedAt(wallNanos()) {}

mediaIndexer::~mediaIndexer() { stop(); }

// Both cancels come before the wait: the periodic loop ends only when its sleep is cancelled, and
// scans and passes stop early only when life ends, so waiting first could block for hours.
void mediaIndexer::stop() {
  life.Cancel();
  if (periodic) periodic->Cancel();
  waitIdle();
}

void mediaIndexer::waitIdle() {
  std::unique_lock lock(tasksMu);
  tasksDone.wait(lock, [&] { return tasks == 0; });
}

// The count is raised before the thread exists, so waitIdle never sees zero while a task is about
// to start; as the thread is detached, the decrement after fn, under tasksMu, is the only sign
// that it ended.
bool mediaIndexer::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu);
    ++tasks;
  }
  try {
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(tasksMu);
      --tasks;
      tasksDone.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // No thread to be had now: the work waits for the next pass.
    std::lock_guard lock(tasksMu);
    --tasks;
    tasksDone.notify_all();
    return false;
  }
}

// requeueInterrupted runs before any pass, so rows a killed process left at processing are pending
// again when the first pass looks for pending rows; periodic derives from ctx, so cancelling ctx
// or calling stop ends the loop.
void mediaIndexer::start(const Context& ctx) {
  requeueInterrupted();
  periodic = ctx.WithCancel();
  spawn([this, ctx = *periodic] {
    // The passes run in the scan tasks, so a slow scan never delays this.
    scanAllUsers(ctx);
    while (ctx.SleepFor(kScanPeriod)) scanAllUsers(ctx);
  });
}

void mediaIndexer::scanAllUsers(const Context&) {
  (void)db.Query("SELECT id FROM users ORDER BY id", {}, [&](const meta::Row& row) {
    if (!row.IsNull(0)) trigger(row.Int64(0));
    return true;
  });
}

// At most one scan task per user: a request during a scan only marks rescan, so two requests for
// user 7 during one scan give one more round, not two.
void mediaIndexer::trigger(std::int64_t user) {
  {
    std::lock_guard lock(mu);
    if (scanning.contains(user)) {
      rescan[user] = true;
      return;
    }
    scanning[user] = true;
  }
  const bool started = spawn([this, user] {
    for (;;) {
      // Not the caller's context: the scan outlives the request that asked.
      const Context ctx = life.WithTimeout(kScanTimeLimit);
      // Thumbnails are made only after a scan that succeeded.
      if (scanUser(ctx, user)) processPending(ctx, user);
      ctx.Cancel();
      std::lock_guard lock(mu);
      // Checking rescan and leaving scanning happen under one lock, so a trigger arriving after
      // this check starts a new task instead of being lost.
      if (rescan.erase(user) > 0) continue;
      scanning.erase(user);
      return;
    }
  });
  // Without a thread both flags go, so a later trigger can try again.
  if (!started) {
    std::lock_guard lock(mu);
    scanning.erase(user);
    rescan.erase(user);
  }
}

bool mediaIndexer::isScanning(std::int64_t user) {
  std::lock_guard lock(mu);
  return scanning.contains(user);
}

// Example: if the process started ten minutes ago and kStaleTempAge is an hour, the start minus
// one second is the later of the two and so the cutoff.
std::int64_t mediaIndexer::leftoverCutoff() const {
  // A second of slack for file times that the kernel keeps coarser than the
  // clock; a restart after a kill takes longer than that.
  const std::int64_t beforeStart = startedAt - kNanosPerSecond;
  const std::int64_t aged =
      wallNanos() - std::chrono::duration_cast<std::chrono::nanoseconds>(storage::kStaleTempAge).count();
  return std::max(beforeStart, aged);
}

void mediaIndexer::removeStaleTemps(const Context& ctx, std::int64_t user,
                                    std::vector<storage::Entry>& entries) {
  const std::int64_t cutoff = leftoverCutoff();
  // Every temporary entry leaves entries, so none is indexed or passed to the listing observer,
  // but only those older than the cutoff are deleted; delete errors are ignored.
  std::erase_if(entries, [&](const storage::Entry& e) {
    if (!storage::IsTempName(e.Info.Name)) return false;
    if (e.Info.ModTime < cutoff) (void)store.Delete(ctx, user, e.Path);
    return true;
  });
  // Sessions are removed description first: a folder without one is what
  // a removal cut short left. One being opened right now is younger than
  // the cutoff.
  // Listing would make the folder for a user who never had one.
  auto hasUploads = store.Exists(ctx, user, storage::kUploadsDir);
  // An error from Exists is treated like a missing folder.
  if (!hasUploads || !*hasUploads) return;
  auto sessions = store.List(ctx, user, storage::kUploadsDir);
  if (!sessions) return;
  for (const storage::FileInfo& s : *sessions) {
    if (!s.IsDir || !isUploadID(s.Name)) continue;
    // A chunk write a kill cut short; the session itself lives on.
    (void)store.RemoveStaleTemps(ctx, user, chunkSessionPath(s.Name), cutoff);
    // Only sessions older than the cutoff are checked; one whose description exists, or whose
    // Exists check fails, is kept.
    if (s.ModTime >= cutoff) continue;
    auto described = store.Exists(ctx, user, chunkMetadataPath(s.Name));
    if (described && !*described) (void)store.Delete(ctx, user, chunkSessionPath(s.Name));
  }
}

Status mediaIndexer::scanUser(const Context& ctx, std::int64_t user) {
  // Rows written from here on may describe files the listing below missed
  // (an upload that lands meanwhile); they are not taken for stale.
  const std::int64_t listingStart = wallNanos();
  // A listing error ends the scan before anything changes, and the caller then runs no thumbnail
  // pass.
  storage::Tree tree = store.ListRecursive(ctx, user);
  if (!tree.Err) return tree.Err;
  removeStaleTemps(ctx, user, tree.Entries);
  if (listingObserver != nullptr) listingObserver->TreeListed(ctx, user, tree, listingStart);

  // One time shared by every upsert of this scan.
  const std::string now = meta::NowNanos();
  std::unordered_set<std::string> seen;
  // The file system is walked before the transaction: the connection is
  // held only for the database work itself.
  return db.Transaction([&](meta::Conn& conn) -> Status {
    for (const storage::Entry& e : tree.Entries) {
      const std::string_view kind = mediaKind(e.Path);
      if (kind.empty()) continue;
      seen.insert(e.Path);
      // The first failing upsert ends the scan with its status.
      if (auto s = upsertMedia(conn, user, e.Path, e.Info.Name, e.Info.Size, kind, wholeSeconds(e.Info.ModTime),
                               versionKey(e.Info.Size, e.Info.ModTime), now);
          !s) {
        return s;
      }
    }

    struct candidate {
      staleAsset asset;
      std::string updatedAt;
    };
    std::vector<candidate> candidates;
    // Rows whose path the listing did not contain are collected first and deleted only after this
    // query has finished.
    auto q = conn.Query("SELECT path, thumbnail_path, updated_at FROM media_assets WHERE user_id = ?1",
                        {meta::Arg(user)}, [&](const meta::Row& row) {
                          std::string p = row.Text(0);
                          if (!seen.contains(p)) candidates.push_back({{std::move(p), row.Text(1)}, row.Text(2)});
                          return true;
                        });
    if (!q) return q;

    for (const candidate& c : candidates) {
      const auto written = parseNanos(c.updatedAt);
      // Example: an upload stored after listingStart has a row the listing could not include; it
      // is deleted only when Exists says the file is gone, and kept when Exists fails. An
      // updated_at that does not parse counts as old, so its row goes.
      if (written && *written >= listingStart) {
        // Written after the listing began: stale only if the file is gone.
        auto exists = store.Exists(ctx, user, c.asset.path);
        if (!exists || *exists) continue;
      }
      auto d = conn.Exec("DELETE FROM media_assets WHERE user_id = ?1 AND path = ?2",
                         {meta::Arg(user), meta::Arg(c.asset.path)});
      if (!d) return Fail(d.error());
      // The thumbnail file is removed before the transaction ends, and a removal error is ignored.
      if (!c.asset.thumbnailPath.empty()) {
        std::error_code ec;
        std::filesystem::remove(c.asset.thumbnailPath, ec);
      }
    }
    return Ok();
  });
}

// The stream is opened only for the file's info and closed at once. The pass spawned afterwards
// runs under life rather than ctx, so it outlives the request; without a thread the row stays
// pending for the next pass, and a failed upsert starts no pass.
void mediaIndexer::indexPath(const Context& ctx, std::int64_t user, std::string_view path) {
  const std::string_view kind = mediaKind(path);
  if (kind.empty()) return;
  auto obj = store.Get(ctx, user, path);
  if (!obj) return;
  (void)obj->Stream->Close();
  const storage::FileInfo& info = obj->Info;
  if (info.IsDir) return;  // a folder named like a picture
  const std::string now = meta::NowNanos();
  Status s = [&]() -> Status {
    auto conn = db.Acquire();
    return upsertMedia(conn, user, slashed(path), info.Name, info.Size, kind, wholeSeconds(info.ModTime),
                       versionKey(info.Size, info.ModTime), now);
  }();
  if (!s) return;
  spawn([this, user] { processPending(life, user); });
}

// Milliseconds become whole seconds by truncation, so 1500 gives second 1. Where no row exists, as
// for a path that is not media, the update changes nothing; errors are ignored.
void mediaIndexer::setOriginalTime(const Context&, std::int64_t user, std::string_view path,
                                   std::int64_t millis) {
  if (millis <= 0) return;
  (void)db.Exec("UPDATE media_assets SET original_time = ?1, updated_at = ?2 WHERE user_id = ?3 AND path = ?4",
                {meta::Arg(meta::FormatTimeSeconds(millis / 1000)), meta::Arg(meta::NowNanos()), meta::Arg(user),
                 meta::Arg(slashed(path))});
}

// Rows are read in full before any is claimed, newest modification time first.
void mediaIndexer::processPending(const Context& ctx, std::int64_t user) {
  std::vector<pendingAsset> pending;
  auto q = db.Query(
      "SELECT id, path, kind, version_key FROM media_assets WHERE user_id = ?1 AND thumbnail_status = 'pending' "
      "ORDER BY mod_time DESC",
      {meta::Arg(user)}, [&](const meta::Row& row) {
        pending.push_back({row.Int64(0), row.Text(1), row.Text(2), row.Text(3)});
        return true;
      });
  if (!q) return;
  // Decoding takes a core per picture: the rows are handed out in order to
  // a few workers, the pass itself being one of them.
  std::atomic<std::size_t> next{0};
  // next++ hands each index to exactly one worker; a worker stops at the end of the list or once
  // ctx is done.
  const auto work = [&] {
    for (std::size_t i = next++; i < pending.size(); i = next++) {
      if (ctx.Done()) return;
      const pendingAsset& a = pending[i];
      // Passes of one user may overlap (an upload's pass beside the scan's):
      // each row is taken by one pass only, so no two make the same picture.
      auto claimed = db.Exec(
          "UPDATE media_assets SET thumbnail_status = 'processing', updated_at = ?1 "
          "WHERE id = ?2 AND version_key = ?3 AND thumbnail_status = 'pending'",
          {meta::Arg(meta::NowNanos()), meta::Arg(a.id), meta::Arg(a.versionKey)});
      // The claim needs the version key read above: if the file changed meanwhile, the upsert put
      // a new key on the row, this claim affects nothing, and the row stays pending for a later
      // pass.
      if (!claimed || claimed->rows_affected == 0) continue;
      generateThumbnail(ctx, user, a.id, a.path, a.kind, a.versionKey);
    }
  };
  // At most two workers, no more than the cores and no more than the rows: 5 rows on 8 cores give
  // 2, one extra thread plus the caller; 1 row gives no extra thread; no rows give 0 and work
  // returns at once. hardware_concurrency may report 0, hence the floor of 1.
  const std::size_t helpers =
      std::min<std::size_t>({kThumbnailWorkers, std::max(1u, std::thread::hardware_concurrency()), pending.size()});
  std::vector<std::thread> started;
  for (std::size_t k = 1; k < helpers; ++k) {
    try {
      started.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the pass still does it all
    }
  }
  work();
  // work captures pending, next and ctx by reference, so every helper is joined before they go out
  // of scope.
  for (std::thread& t : started) t.join();
}

// The row is written first, so that the capture time's update finds it.
void mediaIndexer::FileStored(const Context& ctx, std::int64_t user, std::string_view path, std::int64_t millis) {
  indexPath(ctx, user, path);
  setOriginalTime(ctx, user, path, millis);
}

namespace {

// The SQL condition "path is p or lies below it" on ?2 (p) with user ?1.
constexpr std::string_view kAtOrBelow =
    "user_id = ?1 AND (path = ?2 OR substr(path, 1, length(?2) + 1) = ?2 || '/')";

// a/b/c.jpg gives c.jpg; a path without a slash is returned whole.
std::string lastElement(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Runs only after a transaction succeeded; errors are ignored, so a file already gone does no
// harm.
void removeFiles(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    std::error_code ec;
    std::filesystem::remove(f, ec);
  }
}

}  // namespace

// The prefix test matches a/b and a/b/x.jpg but not a/bc, because it compares the first length(?2)
// + 1 characters with ?2 followed by a slash. Thumbnail files are only collected here, so a
// transaction that fails leaves the pictures of the rows that survive.
Status mediaIndexer::dropRowsAt(meta::Conn& conn, std::int64_t user, std::string_view path,
                                std::vector<std::string>& thumbnails) {
  const std::vector<meta::Value> args{meta::Arg(user), meta::Arg(path)};
  auto q = conn.Query("SELECT thumbnail_path FROM media_assets WHERE " + std::string(kAtOrBelow), args,
                      [&](const meta::Row& row) {
                        if (std::string t = row.Text(0); !t.empty()) thumbnails.push_back(std::move(t));
                        return true;
                      });
  if (!q) return q;
  auto d = conn.Exec("DELETE FROM media_assets WHERE " + std::string(kAtOrBelow), args);
  if (!d) return Fail(d.error());
  return Ok();
}

Result<bool> mediaIndexer::renameRow(meta::Conn& conn, std::int64_t user, std::string_view path,
                                     std::string_view now, std::vector<std::string>& thumbnails) {
  const std::string_view kind = mediaKind(path);
  if (kind.empty()) {
    auto found = conn.QueryRow("SELECT thumbnail_path FROM media_assets WHERE user_id = ?1 AND path = ?2",
                               {meta::Arg(user), meta::Arg(path)}, [&](const meta::Row& row) {
                                 if (std::string t = row.Text(0); !t.empty()) thumbnails.push_back(std::move(t));
                               });
    if (!found || !*found) return found;
    auto d = conn.Exec("DELETE FROM media_assets WHERE user_id = ?1 AND path = ?2", {meta::Arg(user), meta::Arg(path)});
    if (!d) return Fail(d.error());
    return true;
  }
  auto u = conn.Exec("UPDATE media_assets SET name = ?3, kind = ?4, updated_at = ?5 WHERE user_id = ?1 AND path = ?2",
                     {meta::Arg(user), meta::Arg(path), meta::Arg(lastElement(path)), meta::Arg(kind),
                      meta::Arg(now)});
  if (!u) return Fail(u.error());
  return u->rows_affected > 0;
}

// Rows already at to go first, since the moved tree takes their place. The prefix rewrite keeps
// the tail after from: with from a and to b, a/x.jpg becomes b/x.jpg. If any step fails the user
// is rescanned and no thumbnail file is removed.
void mediaIndexer::TreeMoved(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to) {
  const std::string now = meta::NowNanos();
  std::vector<std::string> dropped;
  bool hadRow = false;
  Status s = db.Transaction([&](meta::Conn& conn) -> Status {
    if (auto st = dropRowsAt(conn, user, to, dropped); !st) return st;
    // Same ids, same version keys: the thumbnails stay theirs as they are.
    auto u = conn.Exec("UPDATE media_assets SET path = ?3 || substr(path, length(?2) + 1), updated_at = ?4 WHERE " +
                           std::string(kAtOrBelow),
                       {meta::Arg(user), meta::Arg(from), meta::Arg(to), meta::Arg(now)});
    if (!u) return Fail(u.error());
    auto renamed = renameRow(conn, user, to, now, dropped);
    if (!renamed) return Fail(renamed.error());
    hadRow = *renamed;
    return Ok();
  });
  if (!s) {
    // The rows no longer match the tree; a scan puts them right.
    trigger(user);
    return;
  }
  removeFiles(dropped);
  // A file whose new name makes it media (a.txt renamed a.jpg) is new here.
  if (!hadRow && !mediaKind(to).empty()) indexPath(ctx, user, to);
}

// Each row at or below from gets a pending copy at to, written with INSERT ... SELECT; a source
// row that vanished inserts nothing and is left out. After commit a background task claims each
// copy and links its source's ready picture under the copy's own thumbnail name; copies that could
// not be linked go back to pending and one pass makes them.
void mediaIndexer::TreeCopied(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to) {
  struct copied {
    std::int64_t id;
    std::string versionKey, thumbnail;  // the source row's picture, when made
  };
  const std::string now = meta::NowNanos();
  std::vector<std::string> dropped;
  std::vector<copied> rows;
  bool hadRow = false;
  Status s = db.Transaction([&](meta::Conn& conn) -> Status {
    if (auto st = dropRowsAt(conn, user, to, dropped); !st) return st;
    struct source {
      std::string path, versionKey, thumbnail;
    };
    std::vector<source> sources;
    auto q = conn.Query("SELECT path, version_key, thumbnail_status, thumbnail_path FROM media_assets WHERE " +
                            std::string(kAtOrBelow),
                        {meta::Arg(user), meta::Arg(from)}, [&](const meta::Row& row) {
                          // Only a ready source's thumbnail path is taken; any other gives an
                          // empty one, which leaves the copy for a pass.
                          sources.push_back({row.Text(0), row.Text(1), row.Text(2) == "ready" ? row.Text(3) : ""});
                          return true;
                        });
    if (!q) return q;
    for (const source& src : sources) {
      // The source's tail after from goes after to: with from a and to c, a/x.jpg gives c/x.jpg.
      const std::string path = std::string(to) + src.path.substr(from.size());
      // The copy keeps the modification times, so the version key carries over.
      auto ins = conn.Exec(
          "INSERT INTO media_assets (user_id, path, name, size, kind, mod_time, original_time, version_key, "
          "thumbnail_status, created_at, updated_at) SELECT user_id, ?3, name, size, kind, mod_time, original_time, "
          "version_key, 'pending', ?4, ?4 FROM media_assets WHERE user_id = ?1 AND path = ?2",
          {meta::Arg(user), meta::Arg(src.path), meta::Arg(path), meta::Arg(now)});
      if (!ins) return Fail(ins.error());
      if (ins->rows_affected > 0) rows.push_back({ins->last_insert_id, src.versionKey, src.thumbnail});
    }
    auto renamed = renameRow(conn, user, to, now, dropped);
    if (!renamed) return Fail(renamed.error());
    hadRow = *renamed;
    return Ok();
  });
  if (!s) {
    trigger(user);
    return;
  }
  removeFiles(dropped);
  if (!hadRow && !mediaKind(to).empty()) indexPath(ctx, user, to);
  if (rows.empty()) return;
  // The rows move into the task, which runs under life, so stop ends it between rows.
  spawn([this, user, rows = std::move(rows)] {
    bool waiting = false;
    for (const copied& r : rows) {
      if (life.Done()) return;
      // Claimed as a pass would, so no pass makes the picture meanwhile.
      auto claimed = db.Exec(
          "UPDATE media_assets SET thumbnail_status = 'processing', updated_at = ?1 "
          "WHERE id = ?2 AND version_key = ?3 AND thumbnail_status = 'pending'",
          {meta::Arg(meta::NowNanos()), meta::Arg(r.id), meta::Arg(r.versionKey)});
      // A copy that a pass has already claimed is left to that pass.
      if (!claimed || claimed->rows_affected == 0) continue;
      const std::string dest = thumbnailFile(thumbnailDir, user, r.id, r.versionKey);
      // The same picture under a second name: no decoding, no bytes copied,
      // and each row removes only its own name.
      const bool linked = !r.thumbnail.empty() && !thumbnailDir.empty() &&
                          ::link(r.thumbnail.c_str(), dest.c_str()) == 0;
      // A source without a ready picture, or a failed link, for example when dest already exists
      // or lies on another file system, leaves the copy to a pass.
      waiting = waiting || !linked;
      // The reset to pending applies only while the row is still processing at the same version
      // key, so a change made meanwhile is not overwritten.
      if (linked) {
        (void)db.Exec("UPDATE media_assets SET thumbnail_status = 'ready', thumbnail_path = ?4, updated_at = ?1 "
                      "WHERE id = ?2 AND version_key = ?3",
                      {meta::Arg(meta::NowNanos()), meta::Arg(r.id), meta::Arg(r.versionKey), meta::Arg(dest)});
      } else {
        (void)db.Exec("UPDATE media_assets SET thumbnail_status = 'pending', updated_at = ?1 "
                      "WHERE id = ?2 AND version_key = ?3 AND thumbnail_status = 'processing'",
                      {meta::Arg(meta::NowNanos()), meta::Arg(r.id), meta::Arg(r.versionKey)});
      }
    }
    // One pass covers every copy that was not linked, along with any other pending row of the
    // user.
    if (waiting) processPending(life, user);
  });
}

}  // namespace orventa::media
