/*
 * Tests thumbnail making at each level: file naming and error-text cutting, the write-then-rename
 * helper, in-process image decoding, the ffmpeg runner, and the indexer's generateThumbnail. Each
 * test gets a ThumbnailTest fixture: a fresh folder holding a migrated database with one user,
 * local storage under files/, and a wrapper that serves the same files as streams with no disk
 * name. Tests that need ffmpeg either write a shell script named ffmpeg into bin_ and put bin_
 * first on PATH for that test, or use a real ffmpeg and skip when none is installed. Indexer tests
 * add rows with addMedia and check what generateThumbnail recorded by reading them back with row.
 */
#include "internal/media/thumbnail.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/common/process.h"
#include "internal/image/fixtures_test.h"
#include "internal/media/indexer.h"
#include "internal/meta/migrations.h"
#include "internal/storage/local.h"

namespace orventa::media {
namespace {

namespace fs = std::filesystem;

// The picture fixtures, and a stored file held in memory.
namespace testimg {
using namespace image::testimg;

// Bytes in memory as a stored file that lies on no disk.
class memoryFile final : public storage::File {
 public:
  explicit memoryFile(std::string data) : data_(std::move(data)) {}
  // Copies up to n bytes from the current position and advances it. Once the position reaches the
  // end it returns 0, which is what ends the copy loop in remoteStorage::Get and any other reader.
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    const std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // The whence argument is ignored and the position is set to offset as given, so only absolute
  // seeks from the start act as they would on a file.
  Result<std::int64_t> Seek(std::int64_t offset, int) override {
    pos_ = static_cast<std::size_t>(offset);
    return offset;
  }
  bool CanSeek() const override { return true; }
  // Having no local name is what makes the code under test treat this stream as a file on no local
  // disk.
  std::optional<std::string> LocalName() const override { return std::nullopt; }
  Status Close() override { return Ok(); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace testimg
using testimg::rgba;

// A missing or unreadable file gives an empty string rather than an error; the cancel threads rely
// on this while they wait for the pid file to appear and fill.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parent folders are created first, so a fixture can sit at any depth under dir_ or under a user's
// file root.
void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Runs a shell command for making fixtures; true when it succeeded.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// PATH for the length of a test.
class pathOverride {
 public:
  // setenv changes the whole process, so every thread of a test and every ffmpeg it starts sees
  // the new PATH. If PATH was unset, old_ stays empty and the destructor leaves PATH set to the
  // empty string.
  explicit pathOverride(const std::string& value) {
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~pathOverride() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Storage that hands out file contents as streams with no disk name, as a
// remote backend would.
class remoteStorage final : public storage::StorageBackend {
 public:
  // Each call except Get is passed straight to the wrapped local backend.
  explicit remoteStorage(storage::StorageBackend& local) : local_(local) {}
  Status Delete(const Context& c, std::int64_t u, std::string_view p) override { return local_.Delete(c, u, p); }
  Result<bool> Exists(const Context& c, std::int64_t u, std::string_view p) override {
    return local_.Exists(c, u, p);
  }
  // Errors from the local Get are returned unchanged; for a missing file that error is what
  // generateThumbnail records.
  Result<storage::Object> Get(const Context& c, std::int64_t u, std::string_view p) override {
    auto obj = local_.Get(c, u, p);
    if (!obj) return obj;
    // The buffer is sized from Info.Size. The loop stops on a read error or a zero-byte read, and
    // any bytes not filled stay as zero bytes.
    std::string data(static_cast<std::size_t>(obj->Info.Size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      auto n = obj->Stream->Read(data.data() + got, data.size() - got);
      if (!n || *n == 0) break;
      got += *n;
    }
    (void)obj->Stream->Close();
    // Keeps the local object's Info but hands back an in-memory stream that has no local name.
    return storage::Object{std::make_unique<testimg::memoryFile>(std::move(data)), obj->Info};
  }
  Result<std::vector<storage::FileInfo>> List(const Context& c, std::int64_t u, std::string_view p) override {
    return local_.List(c, u, p);
  }
  storage::Tree ListRecursive(const Context& c, std::int64_t u) override { return local_.ListRecursive(c, u); }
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

 private:
  storage::StorageBackend& local_;
};

// The three thumbnail columns of one media_assets row, read as text.
struct mediaRow {
  std::string status, thumbPath, thumbError;
};

class ThumbnailTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of tmpl itself, which is why tmpl.data() is passed and tmpl is
  // then used as the folder's name.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orventa-thumb-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = meta::DB::Open((dir_ / "test.db").string());
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    // The schema has to exist before the user row and the media rows can be inserted.
    ASSERT_TRUE(meta::Migrate(*db_));
    ASSERT_TRUE(db_->Exec("INSERT INTO users (username, email, password_hash, created_at, updated_at) "
                          "VALUES ('ann', 'ann@example.com', 'x', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')"));
    // Local files sit under dir_/files, and userFile expects user 1's files at files/1/.
    local_ = std::make_unique<storage::LocalStorage>((dir_ / "files").string());
    remote_ = std::make_unique<remoteStorage>(*local_);
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
  }
  void TearDown() override {
    // The indexer is reset before the database because it holds a reference to *db_; the folder is
    // removed last.
    indexer_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }

  // Each call builds a new indexer and drops the previous one. remote picks the wrapper, whose
  // streams have no disk name.
  mediaIndexer& indexer(bool remote = false) {
    indexer_ = std::make_unique<mediaIndexer>(*db_, remote ? static_cast<storage::StorageBackend&>(*remote_)
                                                           : static_cast<storage::StorageBackend&>(*local_));
    // generateThumbnail creates the folders under this path; GenerateMakesTheRowReady checks their
    // modes.
    indexer_->setThumbnailDir((dir_ / "cache" / "thumbnails").string());
    return *indexer_;
  }

  fs::path userFile(const std::string& rel) const { return dir_ / "files" / "1" / rel; }

  // Stores a file for user 1 with a row for it; returns the row id.
  std::int64_t addMedia(const std::string& rel, const std::string& data, const std::string& key = "10:20") {
    // Writes the file where local storage finds user 1's file at rel, so generateThumbnail can
    // open it later.
    writeFile(userFile(rel), data);
    auto conn = db_->Acquire();
    // key is the row's version key. generateThumbnail records an outcome only when called with the
    // row's current key, as OutcomeForAnOlderVersionIsNotRecorded shows.
    EXPECT_TRUE(upsertMedia(conn, 1, rel, fs::path(rel).filename().string(), static_cast<std::int64_t>(data.size()),
                            mediaKind(rel), "2024-01-01T00:00:00Z", key, meta::NowNanos()));
    // Stays 0 when the lookup finds no row.
    std::int64_t id = 0;
    (void)conn.QueryRow("SELECT id FROM media_assets WHERE path = ?1", {meta::Arg(rel)},
                        [&](const meta::Row& r) { id = r.Int64(0); });
    return id;
  }

  // When no row has this id, the callback never runs and every field comes back empty.
  mediaRow row(std::int64_t id) {
    mediaRow r;
    (void)db_->QueryRow("SELECT thumbnail_status, thumbnail_path, thumbnail_error FROM media_assets WHERE id = ?1",
                        {meta::Arg(id)}, [&](const meta::Row& q) { r = {q.Text(0), q.Text(1), q.Text(2)}; });
    return r;
  }

  // An executable named ffmpeg in bin_ running the given shell script.
  void fakeFFmpeg(const std::string& script) {
    // Rewriting the script within a test replaces it for every later run in that test.
    const fs::path p = bin_ / "ffmpeg";
    writeFile(p, "#!/bin/sh\n" + script + "\n");
    // owner_all makes the script executable, so lookPath finds it once bin_ is on PATH.
    fs::permissions(p, fs::perms::owner_all);
  }

  fs::path dir_, bin_;
  std::unique_ptr<meta::DB> db_;
  std::unique_ptr<storage::LocalStorage> local_;
  std::unique_ptr<remoteStorage> remote_;
  std::unique_ptr<mediaIndexer> indexer_;
};

// Looks on the PATH in force at the time of the call, so REQUIRE_FFMPEG tests check for the real
// ffmpeg before any override.
bool haveFFmpeg() { return lookPath("ffmpeg").has_value(); }

#define REQUIRE_FFMPEG() \
  if (!haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps installs it)"

TEST_F(ThumbnailTest, FileNamesFollowRowAndVersion) {
  // The key "512:7" becomes "512-7", giving <dir>/7/153-512-7.jpg. In "0:-5" the colon alone is
  // replaced, so the existing minus stays and the name is 2-0--5.jpg.
  EXPECT_EQ(thumbnailFile("/d/cache/thumbnails", 7, 153, "512:7"), "/d/cache/thumbnails/7/153-512-7.jpg");
  EXPECT_EQ(thumbnailFile("t", 1, 2, "0:-5"), "t/1/2-0--5.jpg");
}

TEST_F(ThumbnailTest, ErrorTextsAreCutTo500BytesOnACharacterBoundary) {
  // Text under the limit passes unchanged. All-ASCII text is cut at exactly 500 bytes.
  EXPECT_EQ(cutErrorText(std::string(499, 'x')), std::string(499, 'x'));
  EXPECT_EQ(cutErrorText(std::string(2000, 'x')), std::string(500, 'x'));
  // "é" is two bytes; one starting at byte 499 does not fit and is dropped.
  const std::string text = std::string(499, 'x') + "\xc3\xa9" + "tail";
  EXPECT_EQ(cutErrorText(text), std::string(499, 'x'));
}

TEST_F(ThumbnailTest, WriteThumbnailRenamesIntoPlaceAndCleansUp) {
  const std::string dest = (dir_ / "out.jpg").string();
  // The encoder gets the open temporary file's descriptor and writes seven bytes to it.
  ASSERT_TRUE(writeThumbnail(dest, [](int fd) -> Status {
    return ::write(fd, "picture", 7) == 7 ? Ok() : Fail("short write");
  }));
  EXPECT_EQ(readAll(dest), "picture");
  EXPECT_FALSE(fs::exists(dest + ".tmp"));

  // A failing encoder leaves neither the temporary file nor a new picture.
  auto st = writeThumbnail(dest, [](int fd) -> Status {
    (void)::write(fd, "half", 4);
    return Fail("encoder broke");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "encoder broke");
  EXPECT_FALSE(fs::exists(dest + ".tmp"));
  // A failed encode removes its temporary file without a rename, so the picture written before
  // survives whole.
  EXPECT_EQ(readAll(dest), "picture");

  // A folder in the destination's place: the rename fails and says so.
  const std::string blocked = (dir_ / "blocked.jpg").string();
  fs::create_directories(fs::path(blocked) / "inside");
  // The encoder succeeds here, so only the rename can fail.
  st = writeThumbnail(blocked, [](int) { return Ok(); });
  ASSERT_FALSE(st.has_value());
  // rfind with position 0 tests for a prefix: the message starts with "rename <tmp> <dest>: " and
  // the system's reason follows.
  EXPECT_EQ(st.error().message().rfind("rename " + blocked + ".tmp " + blocked + ": ", 0), 0u) << st.error().message();
}

TEST_F(ThumbnailTest, ImageThumbnailIsAJpegOfTheTargetSize) {
  const std::string dest = (dir_ / "photo.jpg").string();
  // 4000 x 3000 scaled by 320/4000 = 0.08 gives 320 x 240.
  testimg::memoryFile photo(testimg::makeJpeg(4000, 3000, [](int x, int y) {
    return rgba{static_cast<std::uint8_t>(x / 16), static_cast<std::uint8_t>(y / 12), 90, 255};
  }));
  ASSERT_TRUE(createImageThumbnail(Context::Background(), photo, dest));
  EXPECT_EQ(testimg::jpegSize(readAll(dest)), std::make_pair(320, 240));

  testimg::memoryFile png(testimg::makePng(641, 480, [](int, int) { return rgba{1, 2, 3, 255}; }));
  ASSERT_TRUE(createImageThumbnail(Context::Background(), png, dest));
  // 480 x 320 / 641 = 239.6, and the result is 239, so the short side is rounded down.
  EXPECT_EQ(testimg::jpegSize(readAll(dest)), std::make_pair(320, 239));
}

TEST_F(ThumbnailTest, UnreadableImageWithoutADiskFileIsNotHandedToFFmpeg) {
  const std::string dest = (dir_ / "x.jpg").string();
  // If ffmpeg were started, the error would be the script's exit rather than the decoder's own
  // message.
  fakeFFmpeg("echo must not run >&2; exit 3");
  pathOverride path(bin_.string() + ":/usr/bin:/bin");
  testimg::memoryFile webp("RIFF\x10\0\0\0WEBPVP8 not really");
  auto st = createImageThumbnail(Context::Background(), webp, dest);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "image: unknown format");

  // A picture of no size is an error of its own, whatever ffmpeg could do.
  testimg::memoryFile empty(testimg::makeGif(4, 4, {{0, 0, 0, 255}, {9, 9, 9, 255}}, {{0, 0, 0, 4, {}, -1, false}}));
  st = createImageThumbnail(Context::Background(), empty, dest);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "invalid image dimensions");
}

TEST_F(ThumbnailTest, FFmpegGetsTheCommandLineVerbatim) {
  // The stand-in records its arguments and writes the picture it was asked for.
  fakeFFmpeg("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + (dir_ / "args").string() +
             "\"\nfor a in \"$@\"; do out=$a; done\nprintf jpeg > \"$out\"");
  pathOverride path(bin_.string() + ":/usr/bin:/bin");
  const std::string src = (dir_ / "clip.mp4").string(), dest = (dir_ / "clip.jpg").string();
  // ffmpeg is found by PATH lookup, so bin_ being first means the script runs. src need not exist
  // for the script.
  ASSERT_TRUE(createFFmpegThumbnail(Context::Background(), src, dest));
  // The seek comes before -i, and one frame is scaled to 320 pixels wide with an even height (-2)
  // at quality 4. -y and the temporary output come last, which is where the script looks for its
  // output.
  EXPECT_EQ(readAll(dir_ / "args"), "-loglevel\nerror\n-ss\n1\n-i\n" + src +
                                        "\n-frames:v\n1\n-vf\nscale=320:-2:force_original_aspect_ratio=decrease\n"
                                        "-q:v\n4\n-y\n" + dest + ".tmp.jpg\n");
  EXPECT_EQ(readAll(dest), "jpeg");
  // The temporary .tmp.jpg is renamed onto dest, so none is left behind.
  EXPECT_FALSE(fs::exists(dest + ".tmp.jpg"));
}

TEST_F(ThumbnailTest, FFmpegRunWithoutAPictureIsRepeatedFromTheStart) {
  // Writes a picture only when asked to seek to 0, like ffmpeg on a clip
  // shorter than a second; logs each seek.
  fakeFFmpeg("log=\"" + (dir_ / "seeks").string() +
             "\"\nprintf '%s ' \"$4\" >> \"$log\"\nfor a in \"$@\"; do out=$a; done\n"
             "[ \"$4\" = 0 ] && printf jpeg > \"$out\"\nexit 0");
  pathOverride path(bin_.string() + ":/usr/bin:/bin");
  const std::string dest = (dir_ / "short.jpg").string();
  ASSERT_TRUE(createFFmpegThumbnail(Context::Background(), "/src.mp4", dest));
  // "1 0 " shows the first run, with seek 1, left no picture and the second run, with seek 0, made
  // one.
  EXPECT_EQ(readAll(dir_ / "seeks"), "1 0 ");
  EXPECT_EQ(readAll(dest), "jpeg");

  // Never a picture: two runs, then the rename's error.
  fakeFFmpeg("exit 0");
  const std::string none = (dir_ / "none.jpg").string();
  auto st = createFFmpegThumbnail(Context::Background(), "/src.mp4", none);
  ASSERT_FALSE(st.has_value());
  // After two runs without a picture, the rename of a temporary file that was never made is the
  // error.
  EXPECT_EQ(st.error().message(), "rename " + none + ".tmp.jpg " + none + ": no such file or directory");
}

TEST_F(ThumbnailTest, FFmpegFailureReportsItsTrimmedOutputAndRemovesTheTemporaryFile) {
  // The script writes half a picture, prints to stderr with leading spaces and to stdout with
  // trailing spaces, then exits 1.
  fakeFFmpeg("for a in \"$@\"; do out=$a; done\nprintf half > \"$out\"\necho '  first line' >&2\necho 'second line  '\n"
             "exit 1");
  pathOverride path(bin_.string() + ":/usr/bin:/bin");
  const std::string dest = (dir_ / "bad.jpg").string();
  auto st = createFFmpegThumbnail(Context::Background(), "/src.mp4", dest);
  ASSERT_FALSE(st.has_value());
  // Both streams are joined and trimmed at the ends: "  first line" and "second line  " become
  // "first line\nsecond line".
  EXPECT_EQ(st.error().message(), "first line\nsecond line");
  EXPECT_FALSE(fs::exists(dest + ".tmp.jpg"));
  // The half-written temporary file is removed, and dest is never created.
  EXPECT_FALSE(fs::exists(dest));

  // Silent failure: the exit status speaks.
  fakeFFmpeg("exit 7");
  st = createFFmpegThumbnail(Context::Background(), "/src.mp4", dest);
  ASSERT_FALSE(st.has_value());
  // With no output at all, the exit status becomes the message.
  EXPECT_EQ(st.error().message(), "exit status 7");
}

TEST_F(ThumbnailTest, FFmpegMissingFromTheSearchPath) {
  // The search path has a folder that does not exist, an empty entry and a relative entry, and
  // none of them holds an ffmpeg.
  pathOverride path((dir_ / "empty").string() + "::relative/bin");
  auto st = createFFmpegThumbnail(Context::Background(), "/src.mp4", (dir_ / "x.jpg").string());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrFFmpegUnavailable));
  EXPECT_EQ(st.error().message(), "thumbnail format is unsupported and ffmpeg is unavailable");
}

TEST_F(ThumbnailTest, FFmpegIsKilledWhenTheContextEnds) {
  const fs::path pidFile = dir_ / "pid";
  // exec turns the shell into sleep under the same pid, so the pid file names the very process
  // that must be killed.
  fakeFFmpeg("echo $$ > \"" + pidFile.string() + "\"\nexec sleep 60");
  pathOverride path(bin_.string() + ":/usr/bin:/bin");
  const Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    while (!fs::exists(pidFile) || readAll(pidFile).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.Cancel();
  });
  auto st = createFFmpegThumbnail(ctx, "/src.mp4", (dir_ / "x.jpg").string());
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "signal: killed");
  // Killed and reaped: the process is gone.
  const pid_t pid = std::stoi(readAll(pidFile));
  // A zombie would still answer kill(pid, 0). ESRCH shows the child was both killed and reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ThumbnailTest, FFmpegRunsUnderLimitsAndAWallClock) {
  // The limits are set in the child: the program sees them as its own.
  const fs::path seen = dir_ / "limits";
  fakeFFmpeg("{ ulimit -v; ulimit -t; } > \"" + seen.string() + "\"; exit 3");
  pathOverride path(bin_.string() + ":/usr/bin:/bin");
  ffmpegLimits limits;
  auto st = createFFmpegThumbnail(Context::Background(), "/src.mp4", (dir_ / "x.jpg").string(), limits);
  ASSERT_FALSE(st.has_value());
  // ulimit -v reports KiB: 1 GiB = 1073741824 bytes / 1024 = 1048576. ulimit -t reports the 60
  // seconds of CPU.
  EXPECT_EQ(readAll(seen), "1048576\n60\n");

  // A run that outlasts its wall clock is killed and says so.
  const fs::path pidFile = dir_ / "pid";
  fakeFFmpeg("echo $$ > \"" + pidFile.string() + "\"\nexec sleep 60");
  // Long enough for a loaded machine to start the shell and note its pid.
  limits.wallClock = std::chrono::milliseconds(2000);
  st = createFFmpegThumbnail(Context::Background(), "/src.mp4", (dir_ / "x.jpg").string(), limits);
  ASSERT_FALSE(st.has_value());
  // Running out of wall-clock time is reported as ErrFFmpegTimedOut, not with the "signal: killed"
  // text of a cancelled context.
  EXPECT_TRUE(st.error().Is(ErrFFmpegTimedOut));
  EXPECT_EQ(::kill(std::stoi(readAll(pidFile)), 0), -1);
}

TEST_F(ThumbnailTest, AtMostTwoFFmpegRunsAtOnce) {
  // Each run notes itself in a folder while it lasts; the most seen at once
  // is what the cap allows.
  const fs::path running = dir_ / "running", most = dir_ / "most";
  fs::create_directories(running);
  writeFile(most, "0");
  fakeFFmpeg("touch \"" + running.string() + "/$$\"\n"
             "n=$(ls \"" + running.string() + "\" | wc -l)\n"
             "m=$(cat \"" + most.string() + "\"); [ \"$n\" -gt \"$m\" ] && echo $n > \"" + most.string() + "\"\n"
             "sleep 0.3\nrm \"" + running.string() + "/$$\"\nexit 1");
  pathOverride path(bin_.string() + ":/usr/bin:/bin");
  std::vector<std::thread> runs;
  // Six runs of 0.3 s each; with the cap they take turns in groups of at most kMaxFFmpegRuns.
  for (int i = 0; i < 6; ++i) {
    runs.emplace_back([&, i] {
      (void)createFFmpegThumbnail(Context::Background(), "/src.mp4",
                                  (dir_ / ("t" + std::to_string(i) + ".jpg")).string());
    });
  }
  for (auto& t : runs) t.join();
  const int seenMost = std::stoi(readAll(most));
  EXPECT_GE(seenMost, 1);
  // At least one run must have been seen, and never more at once than the cap allows.
  EXPECT_LE(seenMost, kMaxFFmpegRuns);
}

TEST_F(ThumbnailTest, RealFFmpegFailsOnAPictureBombWithinItsLimits) {
  REQUIRE_FFMPEG();
  // A 118-byte BMP whose header claims 16000 x 16000 pixels of 24 bits.
  std::string bmp(118, '\0');
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put32(2, 118);
  put32(10, 54);
  put32(14, 40);
  put32(18, 16000);
  put32(22, 16000);
  bmp[26] = 1;
  bmp[28] = 24;
  writeFile(dir_ / "bomb.bmp", bmp);
  // Runs under the default ffmpegLimits. The test asks only that the run fails and leaves no
  // temporary picture.
  auto st = createFFmpegThumbnail(Context::Background(), (dir_ / "bomb.bmp").string(),
                                  (dir_ / "bomb.jpg").string());
  EXPECT_FALSE(st.has_value());
  EXPECT_FALSE(fs::exists(dir_ / "bomb.jpg.tmp.jpg"));
}

TEST_F(ThumbnailTest, RealFFmpegTakesAFrameOfAVideo) {
  REQUIRE_FFMPEG();
  const fs::path clip = dir_ / "clip.mp4", brief = dir_ / "brief.mp4";
  // The test videos are made by the real ffmpeg; a failure here stops the test before anything is
  // checked.
  ASSERT_TRUE(sh("ffmpeg -nostdin -f lavfi -i testsrc=duration=2:size=640x360:rate=10 -pix_fmt yuv420p -y '" +
                 clip.string() + "'"));
  ASSERT_TRUE(sh("ffmpeg -nostdin -f lavfi -i testsrc=duration=0.4:size=480x480:rate=10 -pix_fmt yuv420p -y '" +
                 brief.string() + "'"));
  const std::string dest = (dir_ / "clip.jpg").string();
  ASSERT_TRUE(createFFmpegThumbnail(Context::Background(), clip.string(), dest));
  // 640 x 360 scaled to a width of 320 gives 320 x 180.
  EXPECT_EQ(testimg::jpegSize(readAll(dest)), std::make_pair(320, 180));

  // Shorter than a second: the second run from the start gives the frame.
  const std::string briefDest = (dir_ / "brief.jpg").string();
  ASSERT_TRUE(createFFmpegThumbnail(Context::Background(), brief.string(), briefDest));
  // The clip lasts 0.4 s, shorter than the one-second seek, so only the retry from 0 finds a
  // frame; a 480 square gives 320 x 320.
  EXPECT_EQ(testimg::jpegSize(readAll(briefDest)), std::make_pair(320, 320));

  // Not a video at all.
  writeFile(dir_ / "junk.mp4", "this is not a video");
  auto st = createFFmpegThumbnail(Context::Background(), (dir_ / "junk.mp4").string(),
                                  (dir_ / "junk.jpg").string());
  ASSERT_FALSE(st.has_value());
  // The failure message carries ffmpeg's own output, which names the input file.
  EXPECT_NE(st.error().message().find("junk.mp4"), std::string::npos) << st.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "junk.jpg.tmp.jpg"));
}

TEST_F(ThumbnailTest, GenerateMakesTheRowReady) {
  REQUIRE_FFMPEG();
  mediaIndexer& ix = indexer();
  // The PNG is read in process; its version key "100:5" differs from the default used for the
  // other two rows.
  const std::int64_t photo = addMedia("pics/a.png", testimg::makePng(800, 600, [](int x, int) {
    return rgba{static_cast<std::uint8_t>(x), 0, 0, 255};
  }), "100:5");
  // Our decoders do not read BMP: ffmpeg does.
  ASSERT_TRUE(sh("ffmpeg -nostdin -f lavfi -i color=c=blue:s=500x250 -frames:v 1 -y '" +
                 (dir_ / "b.bmp").string() + "'"));
  const std::int64_t bmp = addMedia("pics/b.bmp", readAll(dir_ / "b.bmp"));
  ASSERT_TRUE(sh("ffmpeg -nostdin -f lavfi -i testsrc=duration=1.5:size=320x240:rate=10 -pix_fmt yuv420p -y '" +
                 (dir_ / "c.mp4").string() + "'"));
  const std::int64_t video = addMedia("clips/c.mp4", readAll(dir_ / "c.mp4"));

  for (auto [id, rel, kind] : {std::tuple{photo, "pics/a.png", "image"}, std::tuple{bmp, "pics/b.bmp", "image"},
                               std::tuple{video, "clips/c.mp4", "video"}}) {
    SCOPED_TRACE(rel);
    // Each row is passed its own current key, so the outcome is recorded.
    const std::string key = id == photo ? "100:5" : "10:20";
    ix.generateThumbnail(Context::Background(), 1, id, rel, kind, key);
    const mediaRow r = row(id);
    EXPECT_EQ(r.status, "ready");
    EXPECT_EQ(r.thumbError, "");
    // The recorded path is the name thumbnailFile gives for this row and key.
    EXPECT_EQ(r.thumbPath, thumbnailFile((dir_ / "cache" / "thumbnails").string(), 1, id, key));
    EXPECT_GT(testimg::jpegSize(readAll(r.thumbPath)).first, 0);
    EXPECT_FALSE(fs::exists(r.thumbPath + ".tmp"));
    EXPECT_FALSE(fs::exists(r.thumbPath + ".tmp.jpg"));
  }
  EXPECT_EQ(testimg::jpegSize(readAll(row(photo).thumbPath)), std::make_pair(320, 240));
  // 500 x 250 through ffmpeg's scale gives 320 x 160.
  EXPECT_EQ(testimg::jpegSize(readAll(row(bmp).thumbPath)), std::make_pair(320, 160));
  // The folders are the owner's alone.
  for (const fs::path& d : {dir_ / "cache" / "thumbnails" / "1", dir_ / "cache" / "thumbnails", dir_ / "cache"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST_F(ThumbnailTest, GenerateRecordsFailures) {
  mediaIndexer& ix = indexer();
  // Writes 200 pieces of 19 bytes each, 3800 bytes in all, to stderr and exits 1.
  fakeFFmpeg("i=0; while [ $i -lt 200 ]; do printf 'decoder error %03d; ' $i >&2; i=$((i+1)); done; exit 1");
  pathOverride path(bin_.string() + ":/usr/bin:/bin");

  // The bytes are not a picture the decoders read, and the file is on local disk, so it goes to
  // the fake ffmpeg.
  const std::int64_t webp = addMedia("a.webp", "RIFF....WEBPVP8 garbage");
  ix.generateThumbnail(Context::Background(), 1, webp, "a.webp", "image", "10:20");
  mediaRow r = row(webp);
  EXPECT_EQ(r.status, "failed");
  // The 3800 bytes of output are stored cut to kMaxThumbnailError, keeping the start of the text.
  EXPECT_EQ(r.thumbError.size(), 500u);
  EXPECT_EQ(r.thumbError.rfind("decoder error 000; ", 0), 0u);
  // A failed row has no thumbnail path.
  EXPECT_EQ(r.thumbPath, "");

  // The header's size is refused before decoding, and the row records that limit's message.
  const std::int64_t huge = addMedia("huge.png", testimg::pngClaiming(100000, 100000));
  ix.generateThumbnail(Context::Background(), 1, huge, "huge.png", "image", "10:20");
  EXPECT_EQ(row(huge).status, "failed");
  EXPECT_EQ(row(huge).thumbError,
            "100000 x 100000 pixels: picture exceeds the limit of 100 megapixels or 65535 pixels a side");

  const std::int64_t gone = addMedia("gone.jpg", "x");
  // The row stays but the file is gone, so opening it fails.
  fs::remove(userFile("gone.jpg"));
  ix.generateThumbnail(Context::Background(), 1, gone, "gone.jpg", "image", "10:20");
  EXPECT_EQ(row(gone).status, "failed");
  EXPECT_EQ(row(gone).thumbError, "file not found");
}

TEST_F(ThumbnailTest, VideosNeedALocalFile) {
  mediaIndexer& ix = indexer(/*remote=*/true);
  const std::int64_t id = addMedia("v.mp4", "not read");
  // The wrapper's stream has no local name, so the video fails with ErrVideoNeedsLocalStorage's
  // text.
  ix.generateThumbnail(Context::Background(), 1, id, "v.mp4", "video", "10:20");
  EXPECT_EQ(row(id).status, "failed");
  EXPECT_EQ(row(id).thumbError, "video thumbnails require local storage");
}

TEST_F(ThumbnailTest, OutcomeForAnOlderVersionIsNotRecorded) {
  mediaIndexer& ix = indexer();
  const std::int64_t id = addMedia("a.png", testimg::makePng(10, 10, [](int, int) { return rgba{}; }), "10:20");
  // Called with key "9:99" while the row holds "10:20": a picture is made, but the row keeps the
  // status that addMedia left, pending.
  ix.generateThumbnail(Context::Background(), 1, id, "a.png", "image", "9:99");
  EXPECT_EQ(row(id).status, "pending");
  EXPECT_EQ(row(id).thumbPath, "");
  // The picture made for the older version stays under that version's name.
  EXPECT_TRUE(fs::exists(thumbnailFile((dir_ / "cache" / "thumbnails").string(), 1, id, "9:99")));
}

TEST_F(ThumbnailTest, PassCutShortLeavesTheRowPending) {
  mediaIndexer& ix = indexer();
  const fs::path pidFile = dir_ / "pid";
  // The script stands in for a long ffmpeg run that is cut short by the cancel.
  fakeFFmpeg("echo $$ > \"" + pidFile.string() + "\"\nexec sleep 60");
  pathOverride path(bin_.string() + ":/usr/bin:/bin");
  const std::int64_t id = addMedia("v.mp4", "video bytes");
  const Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    while (!fs::exists(pidFile) || readAll(pidFile).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.Cancel();
  });
  ix.generateThumbnail(ctx, 1, id, "v.mp4", "video", "10:20");
  canceller.join();
  // A run cut short by its context records nothing: the row stays pending with no error, so a
  // later pass can try again.
  EXPECT_EQ(row(id).status, "pending");
  EXPECT_EQ(row(id).thumbError, "");
}

TEST_F(ThumbnailTest, RowsLeftProcessingAreRequeued) {
  mediaIndexer& ix = indexer();
  const std::int64_t a = addMedia("a.jpg", "x", "1:1");
  const std::int64_t b = addMedia("b.jpg", "y", "1:2");
  // a is set to processing as an interrupted run would leave it; b is set to ready, which
  // requeueInterrupted must leave as it is.
  ASSERT_TRUE(db_->Exec("UPDATE media_assets SET thumbnail_status = 'processing' WHERE id = ?1", {meta::Arg(a)}));
  ASSERT_TRUE(db_->Exec("UPDATE media_assets SET thumbnail_status = 'ready', thumbnail_path = '/t' WHERE id = ?1",
                        {meta::Arg(b)}));
  ix.requeueInterrupted();
  EXPECT_EQ(row(a).status, "pending");
  EXPECT_EQ(row(b).status, "ready");
}

TEST_F(ThumbnailTest, OverlappingGenerationsOfOneFileTakeTurns) {
  mediaIndexer& ix = indexer();
  // The stand-in notes an overlap when another run writes the same output.
  const fs::path overlaps = dir_ / "overlaps";
  // The script uses mkdir on "<out>.lock" as an atomic lock. A run that finds the lock already
  // taken logs an overlap.
  fakeFFmpeg("for a in \"$@\"; do out=$a; done\n"
             "if ! mkdir \"$out.lock\" 2>/dev/null; then echo overlap >> \"" + overlaps.string() + "\"; fi\n"
             "sleep 0.3\nprintf jpeg > \"$out\"\nrmdir \"$out.lock\" 2>/dev/null\nexit 0");
  pathOverride path(bin_.string() + ":/usr/bin:/bin");
  const std::int64_t id = addMedia("v.mp4", "video bytes");
  std::vector<std::thread> passes;
  for (int i = 0; i < 3; ++i) {
    // Three passes of the same row and key. The cap alone would let two of them run at once, so
    // having no overlap shows generateThumbnail makes them take turns.
    passes.emplace_back([&] { ix.generateThumbnail(Context::Background(), 1, id, "v.mp4", "video", "10:20"); });
  }
  for (auto& t : passes) t.join();
  EXPECT_FALSE(fs::exists(overlaps)) << readAll(overlaps);
  EXPECT_EQ(row(id).status, "ready");
  // The row ends ready, pointing at the picture one of the passes wrote.
  EXPECT_EQ(readAll(row(id).thumbPath), "jpeg");
}

}  // namespace
}  // namespace orventa::media
