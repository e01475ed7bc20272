/*
 * Tests the media indexer against a real database and local storage inside a fresh temporary
 * folder. The tests cover naming media kinds, upserting rows, full scans of user 1's tree,
 * indexing one path, setting original times and thumbnail passes. Each test gets a migrated
 * database seeded with one user, a HookedStorage over its files folder, and an indexer built on
 * both. HookedStorage passes every call on to local storage, but its recursive listing can be
 * blocked with hold/release and followed by a one-shot hook. That lets tests race uploads and
 * triggers against a scan that is running. Helpers read and edit media_assets rows directly to set
 * up and check thumbnail state.
 */
#include "internal/media/indexer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "internal/meta/migrations.h"
#include "internal/storage/local.h"

namespace orventa::media {
namespace {

namespace fs = std::filesystem;

// Local storage whose recursive listing can be held up or followed by a
// hook, to play out what happens while a scan runs.
class HookedStorage final : public storage::StorageBackend {
 public:
  // Every call below except ListRecursive goes straight to local_, so the indexer sees ordinary
  // disk storage under root.
  explicit HookedStorage(std::string root) : local_(std::move(root)) {}
  Status Delete(const Context& c, std::int64_t u, std::string_view p) override { return local_.Delete(c, u, p); }
  Result<bool> Exists(const Context& c, std::int64_t u, std::string_view p) override {
    return local_.Exists(c, u, p);
  }
  Result<storage::Object> Get(const Context& c, std::int64_t u, std::string_view p) override {
    return local_.Get(c, u, p);
  }
  Result<std::vector<storage::FileInfo>> List(const Context& c, std::int64_t u, std::string_view p) override {
    return local_.List(c, u, p);
  }
  storage::Tree ListRecursive(const Context& c, std::int64_t u) override {
    // The count rises before the wait, so a pass that is held already counts as one listing.
    ++listings;
    {
      std::unique_lock lock(mu_);
      // Blocks while hold() is in effect. The predicate also covers a release that came before the
      // wait began.
      cv_.wait(lock, [&] { return !held_; });
    }
    storage::Tree t = local_.ListRecursive(c, u);
    // std::exchange clears the hook before calling it, so it fires after one listing only. Later
    // scans run without it unless a test sets it again.
    if (afterListing) std::exchange(afterListing, nullptr)();
    return t;
  }
  Status Mkdir(const Context& c, std::int64_t u, std::string_view p) override { return local_.Mkdir(c, u, p); }
  Status Put(const Context& c, std::int64_t u, std::string_view p, Reader& in,
             std::int64_t size) override {
    return local_.Put(c, u, p, in, size);
  }
  Status Move(const Context& c, std::int64_t u, std::string_view from, std::string_view to, bool ow) override {
    return local_.Move(c, u, from, to, ow);
  }
  Status Copy(const Context& c, std::int64_t u, std::string_view from, std::string_view to, bool ow) override {
    return local_.Copy(c, u, from, to, ow);
  }
  Status RemoveStaleTemps(const Context& c, std::int64_t u, std::string_view p,
                          std::int64_t before) override {
    return local_.RemoveStaleTemps(c, u, p, before);
  }

  // Only calls that reach the wait after this line are held. A listing already past its wait goes
  // on.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    // notify_all wakes every blocked listing, since more than one pass may be waiting.
    cv_.notify_all();
  }

  // Atomic because the test reads it while listings may run on other threads.
  std::atomic<int> listings{0};
  // Runs after the tree has been listed and before the scan goes on, to stage changes that the
  // listing could not have seen.
  std::function<void()> afterListing;

 private:
  storage::LocalStorage local_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// One media_assets row, with members in the order row() selects the columns.
struct Row {
  std::string status, thumbPath, thumbError, versionKey, originalTime, modTime, name;
  std::int64_t size = 0;
};

class MediaIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orventa-media-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl names the created folder afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The database sits inside the temporary folder, so TearDown's remove_all deletes it together
    // with the files.
    auto db = meta::DB::Open((dir_ / "test.db").string());
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    ASSERT_TRUE(meta::Migrate(*db_));
    // Seeds the single user that every helper and test then addresses as user_id 1.
    ASSERT_TRUE(db_->Exec("INSERT INTO users (username, email, password_hash, created_at, updated_at) "
                          "VALUES ('ann', 'ann@example.com', 'x', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')"));
    store_ = std::make_unique<HookedStorage>((dir_ / "files").string());
    // The indexer is given *db_ and *store_, so both must outlive it; TearDown resets it first.
    indexer_ = std::make_unique<mediaIndexer>(*db_, *store_);
  }
  void TearDown() override {
    // Order matters: the indexer goes before the database it uses, and the folder goes last.
    indexer_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }

  // Files of user 1 live under files/1 in the storage root, so tests write there directly.
  fs::path file(const std::string& rel) const { return dir_ / "files" / "1" / rel; }
  void write(const std::string& rel, const std::string& data) {
    fs::create_directories(file(rel).parent_path());
    // The temporary stream flushes and closes at the end of the statement, so the file is complete
    // before the next line runs.
    std::ofstream(file(rel), std::ios::binary) << data;
  }
  // Gives nullopt when no row has exactly this path. A failed query also fails the test through
  // EXPECT_TRUE.
  std::optional<Row> row(const std::string& path) {
    std::optional<Row> out;
    auto r = db_->QueryRow(
        "SELECT thumbnail_status, thumbnail_path, thumbnail_error, version_key, original_time, mod_time, name, size "
        "FROM media_assets WHERE user_id = 1 AND path = ?1",
        {meta::Arg(path)}, [&](const meta::Row& r) {
          out = Row{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6), r.Int64(7)};
        });
    EXPECT_TRUE(r.has_value());
    return out;
  }
  std::int64_t count() {
    // -1 stays if the query fails or yields no row, and no count check expects -1.
    std::int64_t n = -1;
    (void)db_->QueryRow("SELECT COUNT(*) FROM media_assets WHERE user_id = 1", {},
                        [&](const meta::Row& r) { n = r.Int64(0); });
    return n;
  }
  // Writes thumbnail columns directly, to set up a state that the indexer must then keep or reset.
  void setRow(const std::string& path, const std::string& status, const std::string& thumb, const std::string& err) {
    ASSERT_TRUE(db_->Exec("UPDATE media_assets SET thumbnail_status = ?1, thumbnail_path = ?2, thumbnail_error = ?3 "
                          "WHERE user_id = 1 AND path = ?4",
                          {meta::Arg(status), meta::Arg(thumb), meta::Arg(err), meta::Arg(path)}));
  }

  fs::path dir_;
  std::unique_ptr<meta::DB> db_;
  std::unique_ptr<HookedStorage> store_;
  std::unique_ptr<mediaIndexer> indexer_;
  Context ctx_ = Context::Background();
};

TEST(MediaKindTest, Table) {
  // The kind comes from the extension after the last slash or backslash, with letter case ignored.
  // A name that is only ".jpg" counts as media, "archive.tar.gz" goes by "gz" and is not media,
  // and "dir.jpg/readme" is judged by "readme".
  const std::pair<std::string, std::string_view> cases[] = {
      {"Photo.JPG", kKindImage},   {"clip.MOV", kKindVideo},    {"a/b/c.webp", kKindImage},
      {".jpg", kKindImage},        {"x.heic", kKindImage},      {"y.mkv", kKindVideo},
      {"notes.txt", ""},           {"archive.tar.gz", ""},      {"noext", ""},
      {"dir.jpg/readme", ""},      {"dir.jpg\\readme", ""},     {"a\\b.png", kKindImage},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mediaKind(in), want) << in;
  // The two numbers are joined with a colon: 512 and 7 give "512:7".
  EXPECT_EQ(versionKey(512, 7), "512:7");
}

TEST_F(MediaIndexTest, UpsertKeepsOrResetsThumbnailState) {
  // Each call upserts the same path with the given version key, on a connection of its own.
  auto upsert = [&](std::string_view vk) {
    auto conn = db_->Acquire();
    ASSERT_TRUE(upsertMedia(conn, 1, "a.jpg", "a.jpg", 10, "image", "2025-01-01T00:00:00Z", vk, meta::NowNanos()));
  };
  upsert("10:1");
  // A new row starts pending.
  EXPECT_EQ(row("a.jpg")->status, "pending");

  setRow("a.jpg", "ready", "/t/a.jpg", "");
  // Same version key on a ready row: the status and the thumbnail path are kept.
  upsert("10:1");
  EXPECT_EQ(row("a.jpg")->status, "ready");
  EXPECT_EQ(row("a.jpg")->thumbPath, "/t/a.jpg");

  setRow("a.jpg", "failed", "", "boom");
  // Same key on a failed row: it goes back to pending for a retry.
  upsert("10:1");
  EXPECT_EQ(row("a.jpg")->status, "pending");
  EXPECT_EQ(row("a.jpg")->thumbError, "boom");  // kept until the retry's outcome

  setRow("a.jpg", "ready", "/t/a.jpg", "old");
  // A new version key resets the status to pending and clears the path and error, whatever the
  // state was before.
  upsert("11:1");
  auto r = row("a.jpg");
  EXPECT_EQ(r->status, "pending");
  EXPECT_EQ(r->thumbPath, "");
  EXPECT_EQ(r->thumbError, "");
  EXPECT_EQ(r->versionKey, "11:1");
}

TEST_F(MediaIndexTest, ScanIndexesMediaAndRemovesStaleRows) {
  // Only a.jpg and b.MP4 should be indexed. notes.txt is not media, and the upload folder is
  // skipped even though chunk.jpg has a media extension.
  write("pics/a.jpg", "aaaa");
  write("pics/b.MP4", "bb");
  write("notes.txt", "n");
  write(".orventa-uploads/x/chunk.jpg", "c");
  ASSERT_TRUE(indexer_->scanUser(ctx_, 1));
  EXPECT_EQ(count(), 2);
  auto a = row("pics/a.jpg");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "a.jpg");
  EXPECT_EQ(a->size, 4);
  // mod_time has whole seconds in the form YYYY-MM-DDTHH:MM:SSZ: 20 characters, ending in Z.
  EXPECT_EQ(a->modTime.back(), 'Z');
  EXPECT_EQ(a->modTime.size(), 20u);

  // A deleted file's row goes, and with it its thumbnail file.
  const fs::path thumb = dir_ / "thumb-a.jpg";
  // A real thumbnail file, so the test can see the scan delete it along with the row.
  std::ofstream(thumb) << "t";
  setRow("pics/a.jpg", "ready", thumb.string(), "");
  fs::remove(file("pics/a.jpg"));
  ASSERT_TRUE(indexer_->scanUser(ctx_, 1));
  EXPECT_FALSE(row("pics/a.jpg"));
  EXPECT_FALSE(fs::exists(thumb));
  EXPECT_TRUE(row("pics/b.MP4"));

  // An unchanged file keeps its thumbnail state across scans.
  setRow("pics/b.MP4", "ready", "/t/b.jpg", "");
  // The file is unchanged, so the upsert during the scan sees the same version key and keeps the
  // ready state.
  ASSERT_TRUE(indexer_->scanUser(ctx_, 1));
  EXPECT_EQ(row("pics/b.MP4")->status, "ready");
  EXPECT_EQ(row("pics/b.MP4")->thumbPath, "/t/b.jpg");
}

TEST_F(MediaIndexTest, StoredFormOfAPathIsReplacedByTheListedForm) {
  write("d/p.png", "p");
  // Indexed under a backslash spelling, the row is stored as d/p.png.
  indexer_->indexPath(ctx_, 1, "d\\p.png");
  // The pass indexPath started holds the database; the scan below would
  // find it busy.
  indexer_->waitIdle();
  EXPECT_TRUE(row("d/p.png"));
  // Fakes a row kept under another spelling of the same path. The old updated_at keeps it from
  // passing for a row written during the scan.
  ASSERT_TRUE(db_->Exec("UPDATE media_assets SET path = '/d/p.png', updated_at = '2000-01-01T00:00:00Z'"));
  ASSERT_TRUE(indexer_->scanUser(ctx_, 1));
  EXPECT_FALSE(row("/d/p.png"));
  EXPECT_TRUE(row("d/p.png"));
}

TEST_F(MediaIndexTest, UploadDuringScanIsNotTakenForStale) {
  write("old.jpg", "o");
  // The upload lands after the scan listed the tree.
  store_->afterListing = [&] {
    write("new.jpg", "fresh");
    indexer_->indexPath(ctx_, 1, "new.jpg");
  };
  // The listing saw only old.jpg, yet the row for new.jpg, written after the listing, survives the
  // removal of stale rows.
  ASSERT_TRUE(indexer_->scanUser(ctx_, 1));
  EXPECT_TRUE(row("old.jpg"));
  EXPECT_TRUE(row("new.jpg"));
  // A row written meanwhile whose file is gone is still removed.
  store_->afterListing = [&] {
    write("brief.jpg", "b");
    indexer_->indexPath(ctx_, 1, "brief.jpg");
    fs::remove(file("brief.jpg"));
  };
  ASSERT_TRUE(indexer_->scanUser(ctx_, 1));
  EXPECT_FALSE(row("brief.jpg"));
  // Waits for passes started by indexPath before the fixture drops the indexer.
  indexer_->waitIdle();
}

TEST_F(MediaIndexTest, ScanRemovesLeftoverTempFilesOnly) {
  // The first two names carry the .orventa-<16 hex>.tmp suffix; c.tmp has no such suffix.
  write("a.jpg.orventa-0123456789abcdef.tmp", "left over");
  write("b.jpg.orventa-fedcba9876543210.tmp", "being written");
  write("c.tmp", "user's own");
  // One hour back ages a's temp file and c.tmp. b's temp file keeps its fresh time, so it counts
  // as still being written.
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(1);
  // utimes takes access and modification times, each as seconds and microseconds.
  const timeval tv[2] = {{std::chrono::system_clock::to_time_t(old), 0}, {std::chrono::system_clock::to_time_t(old), 0}};
  ASSERT_EQ(::utimes(file("a.jpg.orventa-0123456789abcdef.tmp").c_str(), tv), 0);
  ASSERT_EQ(::utimes(file("c.tmp").c_str(), tv), 0);
  ASSERT_TRUE(indexer_->scanUser(ctx_, 1));
  EXPECT_FALSE(fs::exists(file("a.jpg.orventa-0123456789abcdef.tmp")));
  EXPECT_TRUE(fs::exists(file("b.jpg.orventa-fedcba9876543210.tmp")));
  EXPECT_TRUE(fs::exists(file("c.tmp")));
}

TEST_F(MediaIndexTest, ScanRemovesSessionsWhoseRemovalWasCutShort) {
  write("a.jpg", "a");
  ASSERT_TRUE(indexer_->scanUser(ctx_, 1));
  // A user who never uploaded in chunks gets no upload folder from a scan.
  EXPECT_FALSE(fs::exists(file(".orventa-uploads")));

  // Three session folders with 48-character names, told apart by their repeated letter.
  const std::string kept = ".orventa-uploads/" + std::string(48, 'a');
  const std::string half = ".orventa-uploads/" + std::string(48, 'b');
  const std::string fresh = ".orventa-uploads/" + std::string(48, 'c');
  const std::string cutChunk = kept + "/chunk-00000001.orventa-0123456789abcdef.tmp";
  // kept has metadata.json; half has only a chunk.
  write(kept + "/metadata.json", "{}");
  write(kept + "/chunk-00000000", "x");
  write(cutChunk, "half a chunk");
  write(half + "/chunk-00000001", "x");
  write(fresh + "/chunk-00000000", "x");
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(1);
  const timeval tv[2] = {{std::chrono::system_clock::to_time_t(old), 0}, {std::chrono::system_clock::to_time_t(old), 0}};
  // Times are set after all writes, since writing into a folder would renew its time. fresh is
  // left new.
  for (const std::string& d : {cutChunk, kept, half}) ASSERT_EQ(::utimes(file(d).c_str(), tv), 0);
  ASSERT_TRUE(indexer_->scanUser(ctx_, 1));
  // kept survives despite its age, but its old temporary chunk is removed. half, old and without
  // metadata, goes entirely.
  EXPECT_TRUE(fs::exists(file(kept + "/chunk-00000000")));
  EXPECT_FALSE(fs::exists(file(cutChunk)));
  EXPECT_FALSE(fs::exists(file(half)));
  // Made since the start: possibly a session being opened right now.
  EXPECT_TRUE(fs::exists(file(fresh)));
}

TEST_F(MediaIndexTest, TriggersDuringAPassCauseExactlyOneMore) {
  write("a.jpg", "a");
  // Holds the listing so the first pass stays in flight while more triggers arrive.
  store_->hold();
  indexer_->trigger(1);
  // Counts as scanning as soon as it is triggered, even while blocked before listing.
  EXPECT_TRUE(indexer_->isScanning(1));
  // Three triggers during one pass collapse into a single follow-up pass.
  indexer_->trigger(1);
  indexer_->trigger(1);
  indexer_->trigger(1);
  store_->release();
  indexer_->waitIdle();
  // One held listing plus exactly one rerun.
  EXPECT_EQ(store_->listings.load(), 2);
  EXPECT_FALSE(indexer_->isScanning(1));
  EXPECT_TRUE(row("a.jpg"));
}

TEST_F(MediaIndexTest, PeriodicTaskScansEveryUserAtStart) {
  write("a.jpg", "a");
  // A cancellable child context, so the periodic task can be stopped at the end.
  Context ctx = ctx_.WithCancel();
  indexer_->start(ctx);
  // The first pass runs at once; wait for it through the row it writes.
  for (int i = 0; i < 500 && !row("a.jpg"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(row("a.jpg"));
  ctx.Cancel();
  // The cancel ends the periodic task; waitIdle lets any pass in flight finish before teardown.
  indexer_->waitIdle();
}

TEST_F(MediaIndexTest, SetOriginalTime) {
  write("a.jpg", "a");
  indexer_->indexPath(ctx_, 1, "a.jpg");
  // Zero and negative milliseconds are not recorded, so original_time stays empty.
  indexer_->setOriginalTime(ctx_, 1, "a.jpg", 0);
  indexer_->setOriginalTime(ctx_, 1, "a.jpg", -5);
  EXPECT_EQ(row("a.jpg")->originalTime, "");
  // 999 ms is under one second, so the stored time is the epoch second itself.
  indexer_->setOriginalTime(ctx_, 1, "a.jpg", 999);
  EXPECT_EQ(row("a.jpg")->originalTime, "1970-01-01T00:00:00Z");
  // The 123 ms are dropped, since the stored form has whole seconds only.
  indexer_->setOriginalTime(ctx_, 1, "a.jpg", 1714557600123);
  EXPECT_EQ(row("a.jpg")->originalTime, "2024-05-01T10:00:00Z");
  indexer_->setOriginalTime(ctx_, 1, "missing.jpg", 999);  // no row: nothing happens
  indexer_->waitIdle();
}

TEST_F(MediaIndexTest, IndexPathIgnoresNonMediaAndMissingFiles) {
  write("a.txt", "a");
  indexer_->indexPath(ctx_, 1, "a.txt");
  indexer_->indexPath(ctx_, 1, "gone.jpg");
  // Neither call writes a row: a.txt is not media and gone.jpg does not exist.
  EXPECT_EQ(count(), 0);
}

TEST_F(MediaIndexTest, PendingPassTakesEveryPendingRow) {
  // The contents are not real pictures. Whether thumbnails fail or not, each row must leave
  // pending.
  write("a.jpg", "not really a picture");
  write("b.png", "nor this");
  ASSERT_TRUE(indexer_->scanUser(ctx_, 1));
  indexer_->processPending(ctx_, 1);
  // Each row was handed to the thumbnail maker, whatever its outcome.
  EXPECT_NE(row("a.jpg")->status, "pending");
  EXPECT_NE(row("b.png")->status, "pending");

  // A pass whose context has ended takes nothing.
  write("c.jpg", "c");
  ASSERT_TRUE(indexer_->scanUser(ctx_, 1));
  // Cancelled before use, so processPending starts with an ended context.
  Context ended = ctx_.WithCancel();
  ended.Cancel();
  indexer_->processPending(ended, 1);
  EXPECT_EQ(row("c.jpg")->status, "pending");
}

}  // namespace
}  // namespace orventa::media
