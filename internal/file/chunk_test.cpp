/*
 * Tests the chunked upload helpers. Metadata encoding and its range checks, upload ids, index
 * parsing and session paths are tested as pure functions. The session operations run against a
 * local store in a fresh temporary folder, and the lock registry runs under threads.
 * ChunkSessionTest plants files directly on disk, so each test builds exactly the layout it then
 * reads back through the store functions.
 */
#include "internal/file/chunk.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/file/chunk_locks.h"
#include "internal/storage/local.h"

namespace orventa::file {
namespace {

namespace fs = std::filesystem;

// Two distinct ids of the valid form, so one test can hold two sessions side by side.
const std::string kID(48, 'a');
const std::string kOtherID(48, 'b');

// Three chunks of 10, 10 and 5 bytes, the layout most tests plant.
chunkUploadMetadata sample() {
  chunkUploadMetadata m;
  m.FileName = "clip.mp4";
  m.TargetPath = "videos";
  m.TotalChunks = 3;
  m.TotalSize = 25;
  m.ChunkSize = 10;
  m.ModifiedAt = 1700000000123;
  m.CreatedAt = "2024-05-01T10:00:00Z";
  return m;
}

TEST(ChunkMetadata, EncodesCompactInRecordOrderWithEscapes) {
  chunkUploadMetadata m = sample();
  m.FileName = "a<b>&c.mp4";
  EXPECT_EQ(encodeChunkMetadata(m),
            R"({"file_name":"a\u003cb\u003e\u0026c.mp4","target_path":"videos","total_chunks":3,"total_size":25,)"
            R"("chunk_size":10,"modified_at":1700000000123,"created_at":"2024-05-01T10:00:00Z"})");
}

// Every field is compared, CreatedAt included, although findResumableUpload ignores it.
TEST(ChunkMetadata, DecodesWhatItEncodes) {
  const chunkUploadMetadata m = sample();
  auto back = decodeChunkMetadata(encodeChunkMetadata(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->FileName, m.FileName);
  EXPECT_EQ(back->TargetPath, m.TargetPath);
  EXPECT_EQ(back->TotalChunks, m.TotalChunks);
  EXPECT_EQ(back->TotalSize, m.TotalSize);
  EXPECT_EQ(back->ChunkSize, m.ChunkSize);
  EXPECT_EQ(back->ModifiedAt, m.ModifiedAt);
  EXPECT_EQ(back->CreatedAt, m.CreatedAt);
}

TEST(ChunkMetadata, RefusesBrokenOrOutOfRangeDescriptions) {
  const std::string valid = encodeChunkMetadata(sample());
  struct Case {
    const char* name;
    std::string text;
  };
  // Each case fails for one reason: broken syntax, the wrong shape, a string where a number is
  // wanted, or a count just past its bound (10001 chunks, 2^40 + 1 bytes, 25 MiB + 1).
  const std::vector<Case> cases = {
      {"empty", ""},
      {"cut off", valid.substr(0, valid.size() / 2)},
      {"not an object", "[1,2]"},
      {"wrong type", R"({"file_name":"a","total_chunks":"3","total_size":25,"chunk_size":10})"},
      {"no chunks", R"({"file_name":"a","total_chunks":0,"total_size":25,"chunk_size":10})"},
      {"too many chunks", R"({"file_name":"a","total_chunks":10001,"total_size":25,"chunk_size":10})"},
      {"size above 1 TiB", R"({"file_name":"a","total_chunks":1,"total_size":1099511627777,"chunk_size":10})"},
      {"negative size", R"({"file_name":"a","total_chunks":1,"total_size":-5,"chunk_size":10})"},
      {"chunk above 25 MiB", R"({"file_name":"a","total_chunks":1,"total_size":5,"chunk_size":26214401})"},
  };
  for (const Case& c : cases) EXPECT_FALSE(decodeChunkMetadata(c.text)) << c.name;
}

TEST(ChunkMetadata, ExpectedSizes) {
  chunkUploadMetadata m = sample();  // 10 + 10 + 5
  EXPECT_EQ(expectedChunkSize(m, 0), 10);
  EXPECT_EQ(expectedChunkSize(m, 1), 10);
  EXPECT_EQ(expectedChunkSize(m, 2), 5);
  // A single chunk is also the last one, so it takes the whole total.
  m.TotalChunks = 1;
  m.TotalSize = 7;
  EXPECT_EQ(expectedChunkSize(m, 0), 7);
}

TEST(UploadID, FreshIDsHaveThePattern) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = newUploadID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(isUploadID(*id)) << *id;
    seen.insert(*id);
  }
  // Fifty ids with no repeat among them.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(UploadID, Pattern) {
  EXPECT_TRUE(isUploadID(kID));
  EXPECT_TRUE(isUploadID("0123456789abcdef0123456789abcdef0123456789abcdef"));
  // Covers wrong lengths, uppercase, a non-hex letter, path characters, an embedded NUL, a parent
  // step and the empty string.
  for (const std::string& bad : {std::string(47, 'a'), std::string(49, 'a'), std::string(48, 'A'),
                                std::string(47, 'a') + "g", std::string(46, 'a') + "/.", std::string(47, 'a') + '\0',
                                std::string("../") + std::string(45, 'a'), std::string()}) {
    EXPECT_FALSE(isUploadID(bad)) << bad;
  }
}

TEST(ChunkIndex, Parsing) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // Leading zeros and an explicit plus are accepted. Spaces, decimal points, hex and exponents are
  // refused. Both int64 extremes parse, and one past the maximum does not.
  const std::vector<Case> cases = {
      {"0", 0},
      {"12", 12},
      {"+5", 5},
      {"-1", -1},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseChunkIndex(c.text), c.want) << c.text;
}

TEST(ChunkPaths, LieInTheSessionFolder) {
  EXPECT_EQ(chunkSessionPath(kID), ".orventa-uploads/" + kID);
  EXPECT_EQ(chunkMetadataPath(kID), ".orventa-uploads/" + kID + "/metadata.json");
  EXPECT_EQ(chunkPartPath(kID, 12), ".orventa-uploads/" + kID + "/chunk-00000012");
  EXPECT_EQ(chunkPartPath(kID, 9999), ".orventa-uploads/" + kID + "/chunk-00009999");
}

// A user tree on disk with helpers to plant session files.
class ChunkSessionTest : public ::testing::Test {
 protected:
  // userPath places this user's tree at root/7, which the store reads back in every test here.
  static constexpr std::int64_t kUser = 7;

  void SetUp() override {
    // mkdtemp gives each test its own folder, which TearDown removes whole.
    char tmpl[] = "/tmp/orventa-chunk-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    store_ = std::make_unique<storage::LocalStorage>(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path userPath(const std::string& rel) const { return fs::path(root_) / std::to_string(kUser) / rel; }
  void write(const std::string& rel, const std::string& data) {
    fs::create_directories(userPath(rel).parent_path());
    // Writing bypasses the store, so a test can plant files the store would refuse to write.
    std::ofstream(userPath(rel), std::ios::binary) << data;
  }
  void writeMeta(const std::string& id, const chunkUploadMetadata& m) { write(chunkMetadataPath(id), encodeChunkMetadata(m)); }
  void writeChunks(const std::string& id, const std::vector<std::string>& chunks) {
    for (std::size_t i = 0; i < chunks.size(); ++i) write(chunkPartPath(id, static_cast<std::int64_t>(i)), chunks[i]);
  }
  // Turns a status into "ok" or its message, so results compare as strings.
  std::string validate(const std::string& id, const chunkUploadMetadata& m) {
    auto s = validateChunks(*store_, ctx_, kUser, id, m);
    return s ? "ok" : s.error().message();
  }

  std::string root_;
  std::unique_ptr<storage::LocalStorage> store_;
  Context ctx_ = Context::Background();
};

TEST_F(ChunkSessionTest, LoadsMetadataOrReportsAMissingSession) {
  writeMeta(kID, sample());
  auto m = loadChunkMetadata(*store_, ctx_, kUser, kID);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->FileName, "clip.mp4");

  auto missing = loadChunkMetadata(*store_, ctx_, kUser, kOtherID);
  ASSERT_FALSE(missing);
  // A missing session surfaces as the store's ErrNotFound, unchanged.
  EXPECT_TRUE(missing.error().Is(storage::ErrNotFound));
}

TEST_F(ChunkSessionTest, ReadsOnlyTheStartOfTheMetadataFile) {
  // A value within the first 64 KiB followed by padding decodes; a value
  // that begins past it does not.
  write(chunkMetadataPath(kID), encodeChunkMetadata(sample()) + std::string(100 << 10, ' '));
  EXPECT_TRUE(loadChunkMetadata(*store_, ctx_, kUser, kID));
  // Exactly kMaxChunkMetadataBytes of spaces come first, so the reader stops before the value and
  // decoding sees only whitespace.
  write(chunkMetadataPath(kOtherID), std::string(kMaxChunkMetadataBytes, ' ') + encodeChunkMetadata(sample()));
  EXPECT_FALSE(loadChunkMetadata(*store_, ctx_, kUser, kOtherID));
}

TEST_F(ChunkSessionTest, UploadedIndexesHaveTheirExpectedSizes) {
  const chunkUploadMetadata m = sample();
  writeChunks(kID, {std::string(10, 'a'), std::string(10, 'b'), std::string(5, 'c')});
  EXPECT_EQ(uploadedChunkIndexes(*store_, ctx_, kUser, kID, m), (std::vector<std::int64_t>{0, 1, 2}));

  // Chunk 0 has 9 bytes instead of 10 and chunk 2 is absent, so only index 1 counts.
  writeChunks(kOtherID, {std::string(9, 'a'), std::string(10, 'b')});
  EXPECT_EQ(uploadedChunkIndexes(*store_, ctx_, kUser, kOtherID, m), (std::vector<std::int64_t>{1}));
}

TEST_F(ChunkSessionTest, FindsTheSessionWithTheSameDescription) {
  chunkUploadMetadata m = sample();
  // kOtherID holds the matching description, while kID differs only in ModifiedAt.
  writeMeta(kOtherID, m);
  writeChunks(kOtherID, {std::string(10, 'a')});
  chunkUploadMetadata other = m;
  other.ModifiedAt = 5;
  writeMeta(kID, other);
  // Not sessions: a folder with another name, a broken description.
  writeMeta("not-an-id", m);
  // A valid id whose description does not decode is skipped.
  write(chunkMetadataPath(std::string(48, 'c')), "{broken");

  m.CreatedAt = "another time";  // not compared
  auto found = findResumableUpload(*store_, ctx_, kUser, m);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->UploadID, kOtherID);
  EXPECT_EQ(found->UploadedChunks, (std::vector<std::int64_t>{0}));

  // Each change alters one compared field by a small step; letter case and a trailing slash count
  // as different.
  for (auto change : std::vector<void (*)(chunkUploadMetadata&)>{
           [](chunkUploadMetadata& x) { x.FileName = "Clip.mp4"; },
           [](chunkUploadMetadata& x) { x.TargetPath = "videos/"; },
           [](chunkUploadMetadata& x) { x.TotalChunks = 4; },
           [](chunkUploadMetadata& x) { x.TotalSize = 26; },
           [](chunkUploadMetadata& x) { x.ChunkSize = 11; },
           [](chunkUploadMetadata& x) { x.ModifiedAt = 6; },
       }) {
    chunkUploadMetadata want = m;
    change(want);
    EXPECT_FALSE(findResumableUpload(*store_, ctx_, kUser, want));
  }
  // Another user's sessions are not looked at.
  EXPECT_FALSE(findResumableUpload(*store_, ctx_, kUser + 1, m));
}

TEST_F(ChunkSessionTest, ValidationNamesTheFirstFault) {
  chunkUploadMetadata four = sample();
  four.TotalChunks = 4;
  four.TotalSize = 35;
  // Chunks 0, 1 and 3 are present, so the gap at 2 is reported before any sizes are summed.
  writeChunks(kID, {"0123456789", "0123456789"});
  write(chunkPartPath(kID, 3), "01234");
  EXPECT_EQ(validate(kID, four), "chunk 2 is missing");

  const chunkUploadMetadata m = sample();
  writeChunks(kOtherID, {"0123456789", "0123456789", "0123456789"});
  // Three 10-byte chunks sum to 30, which is not 25; no per-chunk check fires first, because the
  // last chunk's size is not compared with the remainder.
  EXPECT_EQ(validate(kOtherID, m), "uploaded size mismatch: got 30, want 25");

  // An empty chunk fails the lower bound of 1 byte.
  write(chunkPartPath(kOtherID, 1), "");
  EXPECT_EQ(validate(kOtherID, m), "chunk 1 has invalid size");
  fs::remove(userPath(chunkPartPath(kOtherID, 1)));
  // A folder in place of a chunk also counts as a bad size.
  fs::create_directories(userPath(chunkPartPath(kOtherID, 1)));
  EXPECT_EQ(validate(kOtherID, m), "chunk 1 has invalid size");

  // Sizes need not equal the chunk size, only add up.
  fs::remove_all(userPath(chunkPartPath(kOtherID, 1)));
  // 13 + 7 + 5 = 25.
  writeChunks(kOtherID, {"0123456789012", "0123456", "01234"});
  EXPECT_EQ(validate(kOtherID, m), "ok");
}

TEST_F(ChunkSessionTest, SequenceReaderJoinsTheChunksInOrder) {
  writeChunks(kID, {"first-", "second-", "third"});
  // The count tells the reader how many chunk files to open, so a fourth file would be ignored.
  chunkSequenceReader r(*store_, ctx_, kUser, kID, 3);
  std::string out;
  char buf[4];  // smaller than a chunk, so reads cross chunk ends
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_EQ(out, "first-second-third");
  EXPECT_TRUE(r.Close());
}

TEST_F(ChunkSessionTest, StoringTheSequenceJoinsEveryChunkAndCountsKernelCopies) {
  // Chunks larger than one read, of uneven sizes, so the copy crosses each
  // chunk's end in the kernel and must go on with the next one.
  std::vector<std::string> parts;
  std::string want;
  for (std::size_t size : {std::size_t{300000}, std::size_t{70001}, std::size_t{5}}) {
    std::string p(size, '\0');
    // The pattern depends on the size, so the chunks differ and a chunk dropped or repeated would
    // show.
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    want += p;
    parts.push_back(std::move(p));
  }
  writeChunks(kID, parts);
  chunkSequenceReader r(*store_, ctx_, kUser, kID, 3);
  // Put reads from r, by Read or through LocalFd, and in both cases Consumed must equal the full
  // length.
  ASSERT_TRUE(store_->Put(ctx_, kUser, "joined.bin", r, static_cast<std::int64_t>(want.size())));
  EXPECT_EQ(r.Consumed(), static_cast<std::int64_t>(want.size()));
  EXPECT_TRUE(r.Close());
  std::ifstream in(userPath("joined.bin"), std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST_F(ChunkSessionTest, SequenceReaderFailsAtAMissingChunk) {
  writeChunks(kID, {"first-"});
  // Two chunks are announced but only chunk 0 exists, so the second Read must open chunk 1 and
  // fail.
  chunkSequenceReader r(*store_, ctx_, kUser, kID, 2);
  char buf[64];
  auto n = r.Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first-");
  auto failed = r.Read(buf, sizeof buf);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(storage::ErrNotFound));
  // After the failure no chunk is open, so Close still succeeds.
  EXPECT_TRUE(r.Close());
}

TEST(UploadLocks, EntryStaysAfterAChunkAndGoesWhenTheSessionEnds) {
  uploadLockRegistry reg;
  { auto l = reg.lockForUpload(1, kID); }
  EXPECT_EQ(reg.size(), 1u);
  {
    auto l = reg.lockForUpload(1, kID);
    // Ending with no other user removes the entry when the lock goes out of scope.
    l.endSession();
  }
  EXPECT_EQ(reg.size(), 0u);
}

TEST(UploadLocks, SessionsOfOtherIDsOrUsersDoNotWait) {
  uploadLockRegistry reg;
  // Three different keys; if any two shared a mutex, this thread would block on itself.
  auto a = reg.lockForUpload(1, kID);
  auto b = reg.lockForUpload(2, kID);
  auto c = reg.lockForUpload(1, kOtherID);
  EXPECT_EQ(reg.size(), 3u);
}

// Waits, without a time limit, until cond holds.
template <typename F>
void await(F cond) {
  while (!cond()) std::this_thread::yield();
}

TEST(UploadLocks, WaitersOfAnEndedSessionStillTakeTurnsWithNewcomers) {
  uploadLockRegistry reg;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::atomic<bool> releaseB{false};
  std::atomic<bool> bIn{false};
  std::atomic<bool> cIn{false};
  // enter records the highest number of threads holding the session's lock at once.
  auto enter = [&] {
    const int n = ++inside;
    int m = maxInside.load();
    while (n > m && !maxInside.compare_exchange_weak(m, n)) {
    }
  };

  // Held in an optional so reset can release the lock midway through the test.
  auto completion = std::make_optional(reg.lockForUpload(1, kID));
  completion->endSession();
  enter();

  // B waits for the session while the completion runs.
  std::thread b([&] {
    auto l = reg.lockForUpload(1, kID);
    enter();
    bIn = true;
    await([&] { return releaseB.load(); });
    --inside;
  });
  // users reaching 2 shows that B is counted and waiting before the completion lets go.
  await([&] { return reg.users(1, kID) == 2; });

  // The completion ends the session and lets go; B gets the mutex.
  --inside;
  // The session has ended but B is still a user, so the entry must survive.
  completion.reset();
  await([&] { return bIn.load(); });
  // The entry is still there because B holds it.
  EXPECT_EQ(reg.size(), 1u);

  // C arrives after the end: it must meet B on the same mutex.
  std::thread c([&] {
    auto l = reg.lockForUpload(1, kID);
    enter();
    cIn = true;
    --inside;
  });
  // C counted as a second user proves it found B's entry rather than a fresh one.
  await([&] { return reg.users(1, kID) == 2; });
  // C cannot have entered while B holds the mutex.
  EXPECT_FALSE(cIn.load());
  releaseB = true;
  b.join();
  c.join();

  EXPECT_TRUE(cIn.load());
  // A maximum of 1 means no two holders ever overlapped.
  EXPECT_EQ(maxInside.load(), 1);
  // The ended session's entry went with its last user.
  EXPECT_EQ(reg.size(), 0u);
}

TEST(UploadLocks, ManyRequestsOfOneSessionNeverOverlap) {
  uploadLockRegistry reg;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  // Eight threads each take the lock 2000 times, ending sessions along the way, so entries are
  // erased and recreated while others wait.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto l = reg.lockForUpload(3, kID);
        // Any holder finding another inside marks an overlap.
        if (++inside != 1) overlap = true;
        // Some requests end the session, as completions and cancellations do.
        if ((i + t) % 3 == 0) l.endSession();
        --inside;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap.load());
}

}  // namespace
}  // namespace orventa::file
