// Against a real store, configured by the ORVENTA_S3_* variables (as
// scripts/ceph-s3 env prints them); skipped when none is configured.
#include "internal/storage/s3_storage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <random>
#include <thread>

#include "internal/common/memory_reader.h"
#include "internal/meta/migrations.h"

namespace orventa::storage {
namespace {

// Gives an empty string when the variable is unset, so SetUp treats an unset and an empty variable
// alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Bytes of a given length, handed out in reads of odd sizes.
class PatternReader final : public Reader {
 public:
  // Fills data_ with n bytes from std::mt19937 seeded by seed, so each case gets distinct but
  // repeatable content to compare with what the store returns.
  PatternReader(std::size_t n, unsigned seed) : data_(n, '\0') {
    std::mt19937 rng(seed);
    for (char& c : data_) c = static_cast<char>(rng());
  }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Each read gives at most 77,777 bytes even when more are asked for, so the upload path must
    // keep reading until a part is full rather than expect one read to fill it; once off_ reaches
    // the end, k is 0, which callers take as end of input.
    const std::size_t k = std::min({n, data_.size() - off_, std::size_t{77'777}});
    std::copy_n(data_.data() + off_, k, buf);
    off_ += k;
    return k;
  }
  // Exposes the whole generated content so a downloaded object, or a slice of it, can be compared
  // byte for byte.
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
  std::size_t off_ = 0;
};

// Traced: at 78,000 MiB, 16 MiB parts need 4,875 parts and 8 MiB parts 9,750, so the least size
// stays 8 MiB; at 200,000 MiB, 10,000 parts of 8 MiB hold only 80,000 MiB and of 16 MiB only
// 160,000 MiB, so both sizes grow to 209,715,200,000 / 9,999 + 1 = 20,973,618 bytes, whose 10,000
// parts cover the declared size, with one part in flight.
TEST(S3UploadPlanTest, PartsFitTheStoreAndTheMemoryBound) {
  constexpr std::int64_t MiB = 1 << 20;
  const struct {
    std::int64_t declared;
    std::size_t partSize;
    int inFlight;
    std::size_t leastPartSize;
  } cases[] = {
      {0, 8 * MiB, 4, 8 * MiB},             // unknown
      {100 * MiB, 8 * MiB, 4, 8 * MiB},     // below the large uploads
      {1024 * MiB, 16 * MiB, 2, 8 * MiB},   // 1 GiB
      {78'000 * MiB, 16 * MiB, 2, 8 * MiB}, // the most parts of the least size
      {200'000 * MiB, static_cast<std::size_t>(200'000 * MiB / 9'999 + 1), 1,
       static_cast<std::size_t>(200'000 * MiB / 9'999 + 1)},
      {5'000'000 * MiB, 64 * MiB, 1, 64 * MiB},  // beyond what 10,000 parts hold
  };
  for (const auto& c : cases) {
    // A declared size of 0 is the unknown-size row of the table.
    const auto plan = S3Storage::PlanUpload(c.declared);
    EXPECT_EQ(plan.PartSize, c.partSize) << c.declared;
    EXPECT_EQ(plan.InFlight, c.inFlight) << c.declared;
    EXPECT_EQ(plan.LeastPartSize, c.leastPartSize) << c.declared;
    // The fallback to the least parts keeps both bounds as well.
    for (const auto& p : {plan, S3Storage::WithPartSize(plan, plan.LeastPartSize)}) {
      // A plan whose parts have reached kMaxPartSize is spared the coverage check, since its parts
      // cannot grow further; the 5,000,000 MiB row needs this, as 10,000 parts of 64 MiB hold only
      // 640,000 MiB.
      if (c.declared > 0 && p.PartSize < S3Storage::kMaxPartSize) {
        EXPECT_LE(c.declared, static_cast<std::int64_t>(p.PartSize) * S3Storage::kMaxParts) << c.declared;
      }
      // Bytes held at once are the parts in flight plus the one being filled: 3 × 16 MiB = 48 MiB
      // for the 1 GiB row; with one in flight the bound becomes 2 × PartSize, so a plan that needs
      // huge parts may pass kUploadMemory.
      const std::size_t held = static_cast<std::size_t>(p.InFlight + 1) * p.PartSize;
      EXPECT_LE(held, std::max(S3Storage::kUploadMemory, 2 * p.PartSize)) << c.declared;
    }
  }
}

// The expected counts match parts of 1 GiB until the count would pass 10,000: 5 GiB + 1 byte takes
// six parts, the sixth holding the single extra byte, and 20,000 GiB takes 10,000 parts of 2 GiB.
TEST(S3CopyPlanTest, PartsCoverTheObjectWithinTheStoresLimits) {
  constexpr std::int64_t GiB = std::int64_t{1} << 30;
  const struct {
    std::int64_t size;
    std::size_t parts;
  } cases[] = {
      {5 * GiB + 1, 6},           // just too large for one copy
      {10 * GiB, 10},
      {5 * 1024 * GiB, 5120},     // the largest object the store holds
      {20'000 * GiB, 10'000},     // parts grow rather than pass the count
  };
  for (const auto& c : cases) {
    const auto plan = S3Storage::PlanCopy(c.size);
    ASSERT_EQ(plan.size(), c.parts) << c.size;
    // next is the byte the following part must start at, so any gap or overlap fails, and after
    // the loop it must equal the object's size.
    std::int64_t next = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      ASSERT_EQ(plan[i].First, next) << c.size << " part " << i;
      ASSERT_LE(plan[i].First, plan[i].Last) << c.size << " part " << i;
      const std::int64_t len = plan[i].Last - plan[i].First + 1;
      ASSERT_LE(len, 5 * GiB) << c.size << " part " << i;
      // Only the last part is spared the 5 MiB least size, since it holds whatever is left over.
      if (i + 1 < plan.size()) {
        ASSERT_GE(len, std::int64_t{5} << 20) << c.size << " part " << i;
      }
      next = plan[i].Last + 1;
    }
    EXPECT_EQ(next, c.size);
  }
}

class S3StorageTest : public ::testing::Test {
 protected:
  // Builds a store from the ORVENTA_S3_* variables; the key prefix carries a random number so runs
  // on the same bucket do not see each other's objects.
  void SetUp() override {
    s3::Options opts;
    opts.Endpoint = env("ORVENTA_S3_ENDPOINT");
    opts.Bucket = env("ORVENTA_S3_BUCKET");
    opts.AccessKey = env("ORVENTA_S3_ACCESS_KEY");
    opts.SecretKey = env("ORVENTA_S3_SECRET_KEY");
    // The access and secret keys may be empty; only a missing endpoint or bucket skips the test.
    if (opts.Endpoint.empty() || opts.Bucket.empty()) {
      GTEST_SKIP() << "no object store configured (ORVENTA_S3_ENDPOINT, ORVENTA_S3_BUCKET; see scripts/ceph-s3)";
    }
    auto store = NewS3Storage(ctx_, opts, "storage-test-" + std::to_string(std::random_device{}()), "");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }
  void TearDown() override {
    // Deleting path "" for kUser removes the user's whole top folder, so each test leaves none of
    // its objects behind; the result is discarded, so cleanup never fails a test.
    if (store_) (void)store_->Delete(ctx_, kUser, "");
  }
  // A size of -2 means use data's length; it stays apart from -1 so callers can still pass -1 as a
  // declared size, as later tests do.
  Status put(std::string_view path, const std::string& data, std::int64_t size = -2) {
    MemoryReader r(data);
    return store_->Put(ctx_, kUser, path, r, size == -2 ? static_cast<std::int64_t>(data.size()) : size);
  }
  // Opens the object, seeks to offset if it is not zero, and reads until n bytes or end of stream;
  // with the default SIZE_MAX it reads to the end, and a failed Get or read is recorded as a
  // failure while what was gathered is still returned.
  std::string read(std::string_view path, std::int64_t offset = 0, std::size_t n = SIZE_MAX) {
    auto obj = store_->Get(ctx_, kUser, path);
    EXPECT_TRUE(obj) << path;
    if (!obj) return {};
    if (offset != 0) {
      EXPECT_TRUE(obj->Stream->Seek(offset, SEEK_SET));
    }
    std::string out;
    char buf[65536];
    // Each read asks for no more than is still wanted, so a request for 1,000 bytes stops at
    // exactly 1,000; a read of 0 ends the loop as end of stream.
    while (out.size() < n) {
      auto got = obj->Stream->Read(buf, std::min(sizeof buf, n - out.size()));
      EXPECT_TRUE(got);
      if (!got || *got == 0) break;
      out.append(buf, *got);
    }
    return out;
  }
  // Returns one folder's entry names in the order List gives them, with a trailing slash on
  // folders so a folder and a file of the same name compare differently.
  std::vector<std::string> names(std::string_view path) {
    std::vector<std::string> out;
    auto list = store_->List(ctx_, kUser, path);
    EXPECT_TRUE(list) << (list ? "" : list.error().message());
    if (list) {
      for (const auto& f : *list) out.push_back(f.IsDir ? f.Name + "/" : f.Name);
    }
    return out;
  }

  // The fixed user id of most tests; TopFolderIsMissingUntilMade counts up from it to get users
  // with fresh tops.
  static constexpr std::int64_t kUser = 7;
  Context ctx_ = Context::Background();
  std::unique_ptr<S3Storage> store_;
};

TEST_F(S3StorageTest, FilesAndFolders) {
  ASSERT_TRUE(put("docs/a.txt", "alpha"));
  ASSERT_TRUE(put("docs/sub/b.txt", "beta"));
  ASSERT_TRUE(put("top.txt", ""));
  ASSERT_TRUE(store_->Mkdir(ctx_, kUser, "empty/inner"));

  // Listings come back sorted by name, folders included even when empty, as Mkdir made them.
  EXPECT_EQ(names(""), (std::vector<std::string>{"docs/", "empty/", "top.txt"}));
  EXPECT_EQ(names("docs"), (std::vector<std::string>{"a.txt", "sub/"}));
  EXPECT_EQ(names("empty"), (std::vector<std::string>{"inner/"}));
  EXPECT_TRUE(names("empty/inner").empty());
  EXPECT_EQ(read("docs/a.txt"), "alpha");
  // The leading slash, ".." and "." are resolved before the key is built, so this reads docs/a.txt
  // from offset 2.
  EXPECT_EQ(read("/docs/../docs/./a.txt", 2), "pha");
  EXPECT_EQ(read("top.txt"), "");

  // "doc" and "docs/a" are prefixes of existing keys but not whole components, so they must not
  // count as existing.
  const struct {
    const char* path;
    bool exists;
  } exists[] = {{"", true}, {"docs", true}, {"docs/a.txt", true}, {"empty/inner", true},
                {"doc", false}, {"docs/a", false}, {"missing/x", false}};
  for (const auto& e : exists) {
    auto got = store_->Exists(ctx_, kUser, e.path);
    ASSERT_TRUE(got) << e.path;
    EXPECT_EQ(*got, e.exists) << e.path;
  }
  // Stat of "" describes the user's top folder, with an empty name.
  auto top = store_->Stat(ctx_, kUser, "");
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->IsDir);
  EXPECT_EQ(top->Name, "");
  auto file = store_->Stat(ctx_, kUser, "docs/a.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Size, 5);
  EXPECT_TRUE(store_->Stat(ctx_, kUser, "docs/sub")->IsDir);
  EXPECT_TRUE(store_->Stat(ctx_, kUser, "docs/none").error().Is(ErrNotFound));
  // Get on a folder succeeds and reports IsDir rather than failing.
  auto folder = store_->Get(ctx_, kUser, "docs");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->Info.IsDir);
  auto missing = store_->Get(ctx_, kUser, "docs/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));

  // A listed missing folder is made; a file is no folder.
  EXPECT_TRUE(names("made").empty());
  // The listing of "made" above, though the folder did not exist, created it.
  EXPECT_TRUE(*store_->Exists(ctx_, kUser, "made"));
  // A file path refuses a listing, Mkdir on itself or below it, and Put below it, and its content
  // stays as it was.
  EXPECT_FALSE(store_->List(ctx_, kUser, "docs/a.txt"));
  EXPECT_FALSE(store_->Mkdir(ctx_, kUser, "docs/a.txt"));
  EXPECT_FALSE(store_->Mkdir(ctx_, kUser, "docs/a.txt/sub"));
  EXPECT_FALSE(put("docs/a.txt/inner.txt", "x"));
  EXPECT_EQ(read("docs/a.txt"), "alpha");

  // Removing the last file keeps its folder; removing a folder takes all.
  ASSERT_TRUE(store_->Delete(ctx_, kUser, "docs/sub/b.txt"));
  // sub/ is still listed after its only file went.
  EXPECT_EQ(names("docs"), (std::vector<std::string>{"a.txt", "sub/"}));
  ASSERT_TRUE(store_->Delete(ctx_, kUser, "docs"));
  EXPECT_FALSE(*store_->Exists(ctx_, kUser, "docs"));
  EXPECT_FALSE(*store_->Exists(ctx_, kUser, "docs/a.txt"));
  // Deleting a path that never existed succeeds and does not make its parent folder.
  EXPECT_TRUE(store_->Delete(ctx_, kUser, "never/was"));
  EXPECT_FALSE(*store_->Exists(ctx_, kUser, "never"));
}

// As a user's folder on a disk: missing until something makes it, and kept
// when its last file goes.
TEST_F(S3StorageTest, TopFolderIsMissingUntilMade) {
  // Each maker is one call that must bring a missing top folder into being: a listing, Mkdir, the
  // recursive walk, and a nested Mkdir.
  const struct {
    const char* name;
    std::function<bool(std::int64_t)> make;
  } makers[] = {
      {"list", [&](std::int64_t u) { return store_->List(ctx_, u, "").has_value(); }},
      {"mkdir", [&](std::int64_t u) { return store_->Mkdir(ctx_, u, "").has_value(); }},
      {"walk", [&](std::int64_t u) { return store_->ListRecursive(ctx_, u).Err.has_value(); }},
      {"mkdir below", [&](std::int64_t u) { return store_->Mkdir(ctx_, u, "a/b").has_value(); }},
  };
  // Each maker gets its own user id, kUser + 101 onward, so each starts from a top that no earlier
  // call made.
  std::int64_t user = kUser + 100;
  for (const auto& m : makers) {
    SCOPED_TRACE(m.name);
    ++user;
    // Before any call, Exists says false and Stat and Get report ErrNotFound for the top.
    EXPECT_FALSE(*store_->Exists(ctx_, user, ""));
    EXPECT_TRUE(store_->Stat(ctx_, user, "").error().Is(ErrNotFound));
    EXPECT_TRUE(store_->Get(ctx_, user, "").error().Is(ErrNotFound));
    ASSERT_TRUE(m.make(user));
    EXPECT_TRUE(*store_->Exists(ctx_, user, ""));
    EXPECT_TRUE(store_->Stat(ctx_, user, "")->IsDir);
    // Deleting "" removes the top again, and Exists then only looks: it reports false rather than
    // making the top.
    ASSERT_TRUE(store_->Delete(ctx_, user, ""));
    EXPECT_FALSE(*store_->Exists(ctx_, user, ""));
  }
  // For kUser, the top that Put made stays after its only file is deleted, listed as empty.
  ASSERT_TRUE(put("only.txt", "x"));
  ASSERT_TRUE(store_->Delete(ctx_, kUser, "only.txt"));
  EXPECT_TRUE(*store_->Exists(ctx_, kUser, ""));
  EXPECT_TRUE(names("").empty());
}

TEST_F(S3StorageTest, RecursiveListingInTreeOrderWithoutUploads) {
  // The object ".orventa-uploads/x/0" lies in the user's tree under that name, yet the walk must
  // leave it out.
  for (const char* p : {"a.txt", "a/b", "a/c/d", "b", ".orventa-uploads/x/0"}) ASSERT_TRUE(put(p, p));
  ASSERT_TRUE(store_->Mkdir(ctx_, kUser, "emptydir"));
  // Err is a status that converts to true on success; Entries hold files only, so emptydir yields
  // no entry.
  Tree t = store_->ListRecursive(ctx_, kUser);
  ASSERT_TRUE(t.Err);
  std::vector<std::string> paths;
  for (const auto& e : t.Entries) paths.push_back(e.Path);
  // In plain byte order "a.txt" would come before "a/b", since '.' sorts below '/'; the walk
  // compares whole names, and "a" sorts before "a.txt", so everything under a/ comes first.
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b", "a/c/d", "a.txt", "b"}));
  // Entries[1] is a/c/d; Info.Name is its last component only, and its size 5 is the length of the
  // content "a/c/d" that put wrote.
  EXPECT_EQ(t.Entries[1].Info.Name, "d");
  EXPECT_EQ(t.Entries[1].Info.Size, 5);
}

TEST_F(S3StorageTest, LargeUploadsGoInPartsAndReadBackBySeeking) {
  // Declared sizes are hints: the chunk route gives only a bound.
  const struct {
    const char* name;
    std::size_t size;
    std::int64_t declared;
  } cases[] = {
      {"one part, exact", 3'000'000, 3'000'000},
      {"one part, bound", 3'000'000, 64 << 20},
      {"three parts", 2 * S3Storage::kMinPartSize + 12345, -1},
      {"exactly two parts", 2 * S3Storage::kMinPartSize, static_cast<std::int64_t>(2 * S3Storage::kMinPartSize)},
      // Longer than declared: the small first buffer grows.
      {"one part, declared short", 3'000'000, 1000},
      {"two parts, declared short", S3Storage::kMinPartSize + 5, 1000},
  };
  // Each case gets a new seed, so the previous case's object, left under the same key, cannot pass
  // the comparison.
  unsigned seed = 1;
  for (const auto& c : cases) {
    PatternReader in(c.size, seed++);
    ASSERT_TRUE(store_->Put(ctx_, kUser, "big.bin", in, c.declared)) << c.name;
    auto obj = store_->Get(ctx_, kUser, "big.bin");
    ASSERT_TRUE(obj) << c.name;
    EXPECT_EQ(obj->Info.Size, static_cast<std::int64_t>(c.size)) << c.name;
    // LocalName is empty: the opened stream is not backed by a local file.
    EXPECT_FALSE(obj->Stream->LocalName());
    EXPECT_TRUE(read("big.bin") == in.Data()) << c.name;
    // For "exactly two parts", mid is kMinPartSize, so the ranged read starts on the first byte of
    // the second part.
    const std::int64_t mid = static_cast<std::int64_t>(c.size / 2);
    EXPECT_TRUE(read("big.bin", mid, 1000) == in.Data().substr(mid, 1000)) << c.name;
  }
}

// Uploads share one budget of part buffers; those that find it spent wait
// for it, and every one ends.
TEST_F(S3StorageTest, ConcurrentUploadsShareTheBudget) {
  // Builds a second store from the fixture's client settings, with 2 × kMinPartSize as the budget
  // its uploads share; its own random prefix keeps its objects away from the fixture's.
  s3::Options opts = store_->Client().Settings();
  const std::string prefix = "storage-budget-" + std::to_string(std::random_device{}());
  S3Storage small(std::make_unique<s3::Client>(opts), prefix, "", 2 * S3Storage::kMinPartSize);
  constexpr int kUploads = 4;
  // Readers are held by unique_ptr, so each upload thread reads through a reader whose address
  // does not change.
  std::vector<std::unique_ptr<PatternReader>> in;
  std::vector<std::future<Status>> done;
  for (int i = 0; i < kUploads; ++i) {
    // Each upload is three least parts plus 1,000 bytes with no declared size, so four at once ask
    // for more buffers than the budget holds and some must wait.
    in.push_back(std::make_unique<PatternReader>(3 * S3Storage::kMinPartSize + 1000, 40 + i));
    done.push_back(std::async(std::launch::async, [&, i] {
      return small.Put(ctx_, kUser, "u" + std::to_string(i), *in[i], -1);
    }));
  }
  // Every future must end in success: waiting for buffers may slow an upload but must not leave it
  // stuck or failed.
  for (int i = 0; i < kUploads; ++i) {
    auto st = done[i].get();
    EXPECT_TRUE(st) << i << ": " << (st ? "" : st.error().message());
  }
  for (int i = 0; i < kUploads; ++i) {
    auto obj = small.Get(ctx_, kUser, "u" + std::to_string(i));
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->Info.Size, static_cast<std::int64_t>(in[i]->Data().size()));
  }
  // Two uploads whose readers stall hold the whole budget; a third waits
  // for it until its caller's deadline.
  class Stalling final : public Reader {
   public:
    Stalling(std::latch& holding, std::shared_future<void> go) : holding_(holding), go_(std::move(go)) {}
    // The first read counts down the latch, blocks until go is set, then gives 10 bytes of 'x';
    // every later read reports end of input.
    Result<std::size_t> Read(char* buf, std::size_t n) override {
      if (sent_) return 0;
      holding_.count_down();
      go_.wait();
      sent_ = true;
      std::fill_n(buf, std::min<std::size_t>(n, 10), 'x');
      return std::min<std::size_t>(n, 10);
    }

   private:
    std::latch& holding_;
    std::shared_future<void> go_;
    bool sent_ = false;
  };
  // The latch counts the two stalling uploads; once both have reached their first read, they hold
  // the whole budget between them, per the comment above.
  std::latch holding(2);
  std::promise<void> go;
  const std::shared_future<void> goes = go.get_future().share();
  Stalling s1(holding, goes), s2(holding, goes);
  auto first = std::async(std::launch::async, [&] { return small.Put(ctx_, kUser, "s1", s1, -1); });
  auto second = std::async(std::launch::async, [&] { return small.Put(ctx_, kUser, "s2", s2, -1); });
  holding.wait();
  PatternReader third(1000, 51);
  // The third upload has its own 300 ms deadline, and go is set only after it returns, so no
  // buffer is freed while it waits and it must end with ErrDeadlineExceeded.
  auto late = small.Put(Context::Background().WithTimeout(std::chrono::milliseconds(300)), kUser, "s3", third, -1);
  // Releasing the stalled readers lets the first two uploads finish, which their futures then
  // confirm.
  go.set_value();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded)) << late.error().message();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  (void)small.Delete(ctx_, kUser, "");
}

// A large upload that finds part of the budget held goes on in the least
// parts rather than wait for room for its large ones.
TEST_F(S3StorageTest, ALargeUploadTakesSmallPartsWhenTheBudgetIsBusy) {
  s3::Options opts = store_->Client().Settings();
  const std::string prefix = "storage-busy-" + std::to_string(std::random_device{}());
  // The budget equals one large part, that is two least parts, so with one least buffer held only
  // a least part fits and never a large one.
  static_assert(S3Storage::kLargePartSize == 2 * S3Storage::kMinPartSize);
  S3Storage small(std::make_unique<s3::Client>(opts), prefix, "", S3Storage::kLargePartSize);
  // An upload of unknown size holds one least buffer until released.
  class Holding final : public Reader {
   public:
    Holding(std::latch& held, std::shared_future<void> go) : held_(held), go_(std::move(go)) {}
    // Like Stalling: signals held on its first read, blocks until go is set, gives 10 bytes, then
    // reports end of input.
    Result<std::size_t> Read(char* buf, std::size_t n) override {
      if (done_) return 0;
      held_.count_down();
      go_.wait();
      done_ = true;
      std::fill_n(buf, std::min<std::size_t>(n, 10), 'h');
      return std::min<std::size_t>(n, 10);
    }

   private:
    std::latch& held_;
    std::shared_future<void> go_;
    bool done_ = false;
  };
  std::latch held(1);
  std::promise<void> go;
  Holding holder(held, go.get_future().share());
  auto first = std::async(std::launch::async, [&] { return small.Put(ctx_, kUser, "held", holder, -1); });
  held.wait();
  PatternReader big(2 * S3Storage::kMinPartSize + 1000, 77);
  // Declared as kLargeUpload, so its plan wants large parts; go is set only after this returns, so
  // success within the 30 s deadline shows it went on in least parts instead of waiting for the
  // holder.
  auto st = small.Put(Context::Background().WithTimeout(std::chrono::seconds(30)), kUser, "big", big,
                      S3Storage::kLargeUpload);
  go.set_value();
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  EXPECT_TRUE(first.get());
  auto obj = small.Get(ctx_, kUser, "big");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->Info.Size, static_cast<std::int64_t>(big.Data().size()));
  (void)small.Delete(ctx_, kUser, "");
}

TEST_F(S3StorageTest, UploadsLeftByAnEarlierRunAreAborted) {
  // Works below S3Storage, through its client, to start multipart uploads directly.
  s3::Client& c = store_->Client();
  const std::string mine = store_->Key(kUser, "left.bin");
  // others lies under a different prefix that this store does not own, so its upload must survive.
  const std::string others = "elsewhere-" + std::to_string(std::random_device{}()) + "/7/left.bin";
  auto a = c.CreateMultipart(ctx_, mine);
  ASSERT_TRUE(a);
  const std::string bytes = "a part the store keeps until the upload ends";
  MemoryReader part(bytes);
  // Upload a gets one part and b none; both must be found and aborted.
  ASSERT_TRUE(c.UploadPart(ctx_, mine, *a, 1, part, static_cast<std::int64_t>(bytes.size())));
  auto b = c.CreateMultipart(ctx_, mine);
  ASSERT_TRUE(b);
  auto other = c.CreateMultipart(ctx_, others);
  ASSERT_TRUE(other);
  // Begun before the call, by the store's clock (whole seconds).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Returns how many uploads were aborted: a and b under this store's prefix, two, with the
  // foreign one left out.
  auto n = store_->AbortLeftUploads(ctx_);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  auto left = c.ListUploads(ctx_, store_->Key(kUser, ""), "", "");
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->Uploads.empty());
  auto kept = c.ListUploads(ctx_, others, "", "");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Uploads.size(), 1u);
  // The foreign upload is aborted here, since the store left it alone.
  EXPECT_TRUE(c.AbortMultipart(ctx_, others, *other));
  // An aborted upload never completes, so no object left.bin appears.
  EXPECT_FALSE(*store_->Exists(ctx_, kUser, "left.bin"));
}

TEST_F(S3StorageTest, FailedUploadKeepsTheOldContent) {
  ASSERT_TRUE(put("keep.txt", "old"));
  class Failing final : public Reader {
   public:
    Result<std::size_t> Read(char* buf, std::size_t n) override {
      // Gives 1 MiB chunks of 'x' up to 20 MiB, then fails; 20 MiB is more than two of the 8 MiB
      // parts the plan test expects for unknown sizes, so the failure comes after parts were
      // already sent, and its message must reach the caller unchanged.
      if (sent_ >= (20u << 20)) return Fail("client went away");
      const std::size_t k = std::min(n, std::size_t{1} << 20);
      std::fill_n(buf, k, 'x');
      sent_ += k;
      return k;
    }

   private:
    std::size_t sent_ = 0;
  };
  // 100 declares far less than the reader sends and -1 declares nothing; both routes must fail and
  // leave the old object as it was.
  for (std::int64_t declared : {std::int64_t{100}, std::int64_t{-1}}) {
    Failing in;
    auto st = store_->Put(ctx_, kUser, "keep.txt", in, declared);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "client went away");
    EXPECT_EQ(read("keep.txt"), "old");
  }
  // A NUL in the name, and the user's top itself, are no file names.
  EXPECT_FALSE(put(std::string_view("a\0b", 3), "x"));
  // "" is the user's top folder, which Put must refuse as a file name.
  EXPECT_FALSE(put("", "x"));
}

TEST_F(S3StorageTest, MoveAndCopyRefusalsLeaveEverythingAlone) {
  ASSERT_TRUE(put("d/a.txt", "a"));
  ASSERT_TRUE(put("d/sub/b.txt", "b"));
  ASSERT_TRUE(put("f.txt", "f"));
  // Each row is tried as Copy and as Move: a missing source, a target that exists without
  // overwrite, a folder into its own subtree, a target that holds the source, a target whose
  // parent is missing, and the top "" on either side.
  const struct {
    const char* from;
    const char* to;
    bool overwrite;
    const Error* want;
  } cases[] = {
      {"missing", "x", false, &ErrNotFound},
      {"d", "f.txt", false, &ErrExists},
      {"d", "d/sub/in", true, &ErrIntoItself},
      {"d/sub", "d", true, &ErrHoldsSource},
      {"f.txt", "nowhere/f.txt", false, &ErrNoParent},
      {"f.txt", "", true, &ErrInvalidPath},
      {"", "x", true, &ErrInvalidPath},
  };
  for (const auto& c : cases) {
    for (bool move : {false, true}) {
      auto st = move ? store_->Move(ctx_, kUser, c.from, c.to, c.overwrite)
                     : store_->Copy(ctx_, kUser, c.from, c.to, c.overwrite);
      ASSERT_FALSE(st) << c.from << " -> " << c.to;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.from << " -> " << c.to << ": " << st.error().message();
    }
  }
  // The walk still finds exactly the three files put at the start, so no refused call changed
  // anything.
  Tree t = store_->ListRecursive(ctx_, kUser);
  ASSERT_EQ(t.Entries.size(), 3u);
}

TEST_F(S3StorageTest, MoveAndCopyFilesAndFolders) {
  ASSERT_TRUE(put("d/a.txt", "a"));
  ASSERT_TRUE(put("d/sub/b.txt", "b"));
  ASSERT_TRUE(store_->Mkdir(ctx_, kUser, "d/empty"));
  ASSERT_TRUE(put("f.txt", "f"));

  // Copy keeps d; d then moves to m, so c and m each end up with a.txt, sub/b.txt and the empty
  // folder.
  ASSERT_TRUE(store_->Copy(ctx_, kUser, "d", "c", false));
  ASSERT_TRUE(store_->Move(ctx_, kUser, "d", "m", false));
  ASSERT_TRUE(store_->Move(ctx_, kUser, "f.txt", "m/f.txt", false));
  // With overwrite, c/a.txt takes m/f.txt's content, "f".
  ASSERT_TRUE(store_->Copy(ctx_, kUser, "m/f.txt", "c/a.txt", true));
  EXPECT_EQ(names(""), (std::vector<std::string>{"c/", "m/"}));
  EXPECT_EQ(names("m"), (std::vector<std::string>{"a.txt", "empty/", "f.txt", "sub/"}));
  EXPECT_EQ(names("c"), (std::vector<std::string>{"a.txt", "empty/", "sub/"}));
  EXPECT_EQ(read("c/a.txt"), "f");
  EXPECT_EQ(read("m/sub/b.txt"), "b");
  // The folder a file leaves stays.
  ASSERT_TRUE(store_->Move(ctx_, kUser, "m/sub/b.txt", "b.txt", false));
  // After b.txt leaves m/sub, the folder stays, empty.
  EXPECT_TRUE(names("m/sub").empty());
  EXPECT_TRUE(*store_->Exists(ctx_, kUser, "m/sub"));
}

// A copy over an existing target leaves exactly the source's content,
// whatever each side was.
TEST_F(S3StorageTest, CopyOverATargetLeavesExactlyTheSource) {
  ASSERT_TRUE(put("src/a.txt", "new a"));
  ASSERT_TRUE(put("src/sub/b.txt", "new b"));
  ASSERT_TRUE(put("dst/a.txt", "old a"));
  ASSERT_TRUE(put("dst/old.txt", "old"));
  ASSERT_TRUE(put("dst/sub", "a file where the source has a folder"));
  ASSERT_TRUE(store_->Mkdir(ctx_, kUser, "dst/gone"));
  // With overwrite, dst ends up exactly as src: old.txt and the empty folder gone are removed, the
  // file dst/sub becomes a folder, and a.txt gets the new content.
  ASSERT_TRUE(store_->Copy(ctx_, kUser, "src", "dst", true));
  EXPECT_EQ(names("dst"), (std::vector<std::string>{"a.txt", "sub/"}));
  EXPECT_EQ(read("dst/a.txt"), "new a");
  EXPECT_EQ(read("dst/sub/b.txt"), "new b");

  ASSERT_TRUE(put("file.txt", "file"));
  ASSERT_TRUE(store_->Copy(ctx_, kUser, "file.txt", "dst", true));  // a file over a folder
  EXPECT_EQ(read("dst"), "file");
  ASSERT_TRUE(store_->Copy(ctx_, kUser, "src", "dst", true));  // and a folder over the file
  EXPECT_EQ(names("dst"), (std::vector<std::string>{"a.txt", "sub/"}));
  ASSERT_TRUE(store_->Copy(ctx_, kUser, "src/a.txt", "file.txt", true));  // a file over a file
  EXPECT_EQ(read("file.txt"), "new a");
}

TEST_F(S3StorageTest, InterruptedFolderMoveIsFinishedFromTheJournal) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("orventa-s3-journal-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  // A database in a temporary directory, migrated, serves as the journal that folder moves write
  // their rows to.
  auto db = meta::DB::Open((dir / "test.db").string());
  ASSERT_TRUE(db);
  ASSERT_TRUE(meta::Migrate(**db));
  store_->SetJournal(db->get());

  for (const char* p : {"from/1", "from/2", "from/deep/3"}) ASSERT_TRUE(put(p, p));
  ASSERT_TRUE(store_->Move(ctx_, kUser, "from", "done", false));
  std::int64_t rows = -1;
  (void)(*db)->QueryRow("SELECT COUNT(*) FROM storage_moves", {}, [&](const meta::Row& r) { rows = r.Int64(0); });
  // A finished move leaves no row behind.
  EXPECT_EQ(rows, 0);

  // As a crash after the first object would leave it: one object moved,
  // the rest still at the source, the row still there.
  for (const char* p : {"from/2", "from/deep/3"}) ASSERT_TRUE(put(p, p));
  // to/1 already holds what from/1 held, and from/1 is absent because the earlier Move took it to
  // done.
  ASSERT_TRUE(put("to/1", "from/1"));
  // The hand-written row records a move of from to to for kUser, as one still under way.
  ASSERT_TRUE((*db)->Exec("INSERT INTO storage_moves (user_id, from_path, to_path, created_at) VALUES (?1, 'from', "
                          "'to', 0)",
                          {meta::Arg(kUser)}));
  // ResumeMoves must move what is left, remove the emptied source and delete the row.
  ASSERT_TRUE(store_->ResumeMoves(ctx_));
  EXPECT_FALSE(*store_->Exists(ctx_, kUser, "from"));
  EXPECT_EQ(read("to/1"), "from/1");
  EXPECT_EQ(read("to/deep/3"), "from/deep/3");
  (void)(*db)->QueryRow("SELECT COUNT(*) FROM storage_moves", {}, [&](const meta::Row& r) { rows = r.Int64(0); });
  EXPECT_EQ(rows, 0);
  // Detaches the journal before the database is closed, then removes the temporary directory.
  store_->SetJournal(nullptr);
  db->reset();
  std::filesystem::remove_all(dir);
}

// Copies and moves keep the source's time, and every way of looking at a
// file (listing, walk, stat, open) shows the same one; writing the object
// again, by Put or past the backend, brings the store's time back.
TEST_F(S3StorageTest, CopiesAndMovesKeepTheFilesTimes) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("orventa-s3-times-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  auto db = meta::DB::Open((dir / "test.db").string());
  ASSERT_TRUE(db);
  ASSERT_TRUE(meta::Migrate(**db));
  store_->SetJournal(db->get());
  constexpr std::int64_t kOld = 1'000'000'000'123'456'789;  // 2001, with nanoseconds
  for (const char* p : {"src/a.txt", "src/sub/b.txt", "f.txt"}) {
    ASSERT_TRUE(put(p, p));
    // KeepTime records kOld as the file's time; these records are the rows of object_times counted
    // below.
    ASSERT_TRUE(store_->KeepTime(ctx_, kUser, p, kOld));
  }
  // The chain: src is copied to copy, f.txt copied into it, copy moved to moved, b.txt moved up a
  // level, and f.txt renamed to g.txt.
  ASSERT_TRUE(store_->Copy(ctx_, kUser, "src", "copy", false));
  ASSERT_TRUE(store_->Copy(ctx_, kUser, "f.txt", "copy/f.txt", false));
  ASSERT_TRUE(store_->Move(ctx_, kUser, "copy", "moved", false));
  ASSERT_TRUE(store_->Move(ctx_, kUser, "moved/sub/b.txt", "moved/b.txt", false));
  ASSERT_TRUE(store_->Move(ctx_, kUser, "f.txt", "g.txt", false));

  // Every view of a file: the listing of its folder, the walk, Stat, Get.
  auto times = [&](const std::string& path) {
    std::vector<std::int64_t> out;
    const std::size_t slash = path.rfind('/');
    // For a path with no slash, rfind gives npos and npos + 1 wraps to 0, so folder is "" and name
    // is the whole path.
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    auto list = store_->List(ctx_, kUser, folder);
    if (list) {
      for (const auto& f : *list) {
        if (f.Name == name) out.push_back(f.ModTime);
      }
    }
    for (const auto& e : store_->ListRecursive(ctx_, kUser).Entries) {
      if (e.Path == path) out.push_back(e.Info.ModTime);
    }
    if (auto st = store_->Stat(ctx_, kUser, path)) out.push_back(st->ModTime);
    if (auto obj = store_->Get(ctx_, kUser, path)) out.push_back(obj->Info.ModTime);
    return out;
  };
  // Four copies of kOld demand that each view finds the file exactly once and each shows the kept
  // time.
  const std::vector<std::int64_t> kept(4, kOld);
  for (const char* p : {"src/a.txt", "src/sub/b.txt", "moved/a.txt", "moved/b.txt", "moved/f.txt", "g.txt"}) {
    EXPECT_EQ(times(p), kept) << p;
  }
  auto rows = [&] {
    std::int64_t n = -1;
    (void)(*db)->QueryRow("SELECT COUNT(*) FROM object_times", {}, [&](const meta::Row& r) { n = r.Int64(0); });
    return n;
  };
  // The six rows belong to src/a.txt, src/sub/b.txt, moved/a.txt, moved/b.txt, moved/f.txt and
  // g.txt.
  EXPECT_EQ(rows(), 6);  // the sources moved away left none behind
  // A copy over a folder: the old files it prunes take their rows along.
  ASSERT_TRUE(put("over/old.txt", "old"));
  ASSERT_TRUE(store_->KeepTime(ctx_, kUser, "over/old.txt", kOld));
  ASSERT_TRUE(store_->Copy(ctx_, kUser, "src", "over", true));
  EXPECT_EQ(times("over/sub/b.txt"), kept);
  EXPECT_EQ(rows(), 8);
  ASSERT_TRUE(store_->Delete(ctx_, kUser, "over"));
  EXPECT_EQ(rows(), 6);

  // Written again with the same bytes (the same ETag) through the backend,
  // and with other bytes past it: the store's time, in every view.
  ASSERT_TRUE(put("moved/a.txt", "src/a.txt"));
  MemoryReader other("other bytes");
  // Client().Put writes the object past S3Storage, so the store is not told of the new content.
  ASSERT_TRUE(store_->Client().Put(ctx_, store_->Key(kUser, "moved/b.txt"), other, 11));
  for (const char* p : {"moved/a.txt", "moved/b.txt"}) {
    const auto got = times(p);
    ASSERT_EQ(got.size(), 4u) << p;
    // The first view must no longer show kOld, and all four must agree on the new time.
    EXPECT_NE(got[0], kOld) << p;
    EXPECT_EQ(got, std::vector<std::int64_t>(4, got[0])) << p;
  }
  // Removed trees take their rows along.
  ASSERT_TRUE(store_->Delete(ctx_, kUser, "moved"));
  ASSERT_TRUE(store_->Delete(ctx_, kUser, "src"));
  EXPECT_EQ(rows(), 1);  // g.txt
  // KeepTime on a file that does not exist fails.
  EXPECT_FALSE(store_->KeepTime(ctx_, kUser, "missing.txt", kOld).has_value());
  store_->SetJournal(nullptr);
  db->reset();
  std::filesystem::remove_all(dir);
}

TEST_F(S3StorageTest, FolderCopyACrashCutShortIsSettledAtStart) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("orventa-s3-copies-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  auto db = meta::DB::Open((dir / "test.db").string());
  ASSERT_TRUE(db);
  ASSERT_TRUE(meta::Migrate(**db));
  store_->SetJournal(db->get());
  auto rows = [&] {
    std::int64_t n = -1;
    (void)(*db)->QueryRow("SELECT COUNT(*) FROM storage_copies", {}, [&](const meta::Row& r) { n = r.Int64(0); });
    return n;
  };
  for (const char* p : {"from/1", "from/sub/2"}) ASSERT_TRUE(put(p, p));
  ASSERT_TRUE(store_->Copy(ctx_, kUser, "from", "done", false));
  // A finished copy leaves no row behind.
  EXPECT_EQ(rows(), 0);

  // As a crash after the first object would leave them: into a new folder
  // (undone) and over an old one (finished: its old content is partly gone).
  ASSERT_TRUE(put("fresh/1", "from/1"));
  ASSERT_TRUE(put("over/1", "from/1"));
  ASSERT_TRUE(put("over/old.txt", "old"));
  ASSERT_TRUE(put("over/sub/2", "old 2"));
  // replacing is 0 for a copy into a new folder and 1 for a copy over an existing one.
  for (const auto& [to, replacing] : {std::pair{"fresh", 0}, std::pair{"over", 1}}) {
    ASSERT_TRUE((*db)->Exec("INSERT INTO storage_copies (user_id, from_path, to_path, replacing, created_at) VALUES "
                            "(?1, 'from', ?2, ?3, 0)",
                            {meta::Arg(kUser), meta::Arg(std::string(to)), meta::Arg(replacing)}));
  }
  // SettleCopies must remove fresh, and finish over: old.txt gone, sub/2 taken from the source,
  // the source untouched and both rows deleted.
  ASSERT_TRUE(store_->SettleCopies(ctx_));
  EXPECT_FALSE(*store_->Exists(ctx_, kUser, "fresh"));
  EXPECT_EQ(names("over"), (std::vector<std::string>{"1", "sub/"}));
  EXPECT_EQ(read("over/sub/2"), "from/sub/2");
  EXPECT_EQ(names("from"), (std::vector<std::string>{"1", "sub/"}));
  // done, from the earlier finished copy, remains, and fresh no longer appears.
  EXPECT_EQ(names(""), (std::vector<std::string>{"done/", "from/", "over/"}));
  EXPECT_EQ(rows(), 0);
  store_->SetJournal(nullptr);
  db->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orventa::storage
