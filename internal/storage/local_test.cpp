/*
 * Tests LocalStorage against a real folder on disk, covering path cleaning, confinement to the
 * user folder, refusal of symbolic links, writes through temporary files, listing, stale temporary
 * removal, and the rules of Move and Copy. Each test gets a fixture folder holding a backend
 * rooted at its "files" subfolder. Helpers read files straight from disk so the tests can compare
 * what the backend reports with what is really there. Two readers feed uploads: one fails after a
 * set number of bytes, and one gives a byte at a time and runs a callback halfway through, so a
 * test can look at the tree while a write is still running.
 */
#include "internal/storage/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orventa::storage {
namespace {

namespace fs = std::filesystem;

// Serves a string from memory and fails with "connection reset" once fail_after bytes have gone
// out; with the default npos it never fails and returns 0 at the end of the data.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data, std::size_t fail_after = std::string::npos)
      : data_(std::move(data)), fail_after_(fail_after) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ >= fail_after_) return Fail("connection reset");
    // Caps each read by the caller's buffer, the bytes left, and the bytes left before the failure
    // point. For example, 3 MiB of data with fail_after at 2 MiB hands out exactly 2 MiB, and the
    // next call fails.
    n = std::min({n, data_.size() - pos_, fail_after_ - pos_});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t fail_after_;
};

// Hands out a byte at a time and calls back once, in the middle.
class SlowReader final : public Reader {
 public:
  SlowReader(std::string data, std::function<void()> midway) : data_(std::move(data)), midway_(std::move(midway)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Fires before the byte at the midpoint goes out; std::exchange clears the callback so it runs
    // once. For the 17-byte "brand new content" it runs after 8 bytes, while the temporary file is
    // still partly written.
    if (pos_ == data_.size() / 2 && midway_) std::exchange(midway_, nullptr)();
    // A request for zero bytes also returns 0, the same as end of data.
    if (pos_ >= data_.size() || n == 0) return 0;
    buf[0] = data_[pos_++];
    return 1;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::function<void()> midway_;
};

// Reads the raw bytes from disk, bypassing the backend, so checks see the file system's real
// state.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads until end of data or an error. An error is recorded as a test failure, but the bytes read
// so far are still returned.
std::string readAll(File& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = f.Read(buf, sizeof buf);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

class LocalStorageTest : public ::testing::Test {
 protected:
  // The pid and the test name keep concurrent runs and separate tests from sharing a folder;
  // remove_all clears what an aborted earlier run left behind.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orventa-storage-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto s = NewLocalStorage((dir_ / "files").string());
    ASSERT_TRUE(s.has_value());
    store_ = std::move(*s);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The user's folder is the decimal id directly under the root.
  fs::path user(std::int64_t id = 1) const { return dir_ / "files" / std::to_string(id); }
  Status put(std::string_view p, std::string data, std::int64_t id = 1) {
    StringReader r(data);
    return store_->Put(ctx_, id, p, r, static_cast<std::int64_t>(data.size()));
  }
  // Every entry, folders included, as sorted relative paths, so comparisons don't depend on
  // directory order.
  std::vector<std::string> filesIn(const fs::path& d) const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(d)) out.push_back(fs::relative(e.path(), d).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::unique_ptr<LocalStorage> store_;
  Context ctx_ = Context::Background();
};

// ".." at the top is dropped rather than refused, so "../../x" becomes "/x"; backslashes split
// elements just like slashes, so "a\\..\\b" becomes "/b".
TEST(CleanRootedTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},          {"/", "/"},           {".", "/"},          {"..", "/"},
      {"../..", "/"},     {"../../x", "/x"},    {"a\\..\\b", "/b"},  {"a\\b", "/a/b"},
      {"//a//b/", "/a/b"}, {"docs/./a.txt", "/docs/a.txt"}, {"/x/../y/", "/y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanRooted(in), want) << in;
}

TEST_F(LocalStorageTest, PutCreatesParentsAndGetReadsBack) {
  ASSERT_TRUE(put("a/b/c.txt", "hello"));
  EXPECT_EQ(slurp(user() / "a/b/c.txt"), "hello");
  auto obj = store_->Get(ctx_, 1, "a/b/c.txt");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->Info.Name, "c.txt");
  EXPECT_EQ(obj->Info.Size, 5);
  EXPECT_FALSE(obj->Info.IsDir);
  EXPECT_EQ(obj->Stream->LocalName(), (user() / "a/b/c.txt").string());
  EXPECT_EQ(readAll(*obj->Stream), "hello");
  ASSERT_TRUE(obj->Stream->Seek(1, SEEK_SET).has_value());
  EXPECT_EQ(readAll(*obj->Stream), "ello");
  EXPECT_TRUE(obj->Stream->Close());
}

// Each hostile path is cleaned into user 1's folder. "../2/stolen" becomes "2/stolen" inside user
// 1, never user 2's folder.
TEST_F(LocalStorageTest, HostilePathsStayInsideTheUserFolder) {
  // Every one of these lands inside user 1's folder, or is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc/hosts", "etc/hosts"},
      {"a\\..\\b", "b"},
      {"/abs/olute", "abs/olute"},
      {"..\\..\\..\\win", "win"},
      {"../2/stolen", "2/stolen"},
  };
  for (const auto& [in, want] : cases) {
    ASSERT_TRUE(put(in, "x")) << in;
    EXPECT_TRUE(fs::exists(user() / want)) << in;
  }
  EXPECT_FALSE(fs::exists(dir_ / "files" / "2"));
  EXPECT_FALSE(fs::exists(dir_ / "etc"));

  // Built with an explicit length of 13 so the embedded NUL survives; the whole name is refused
  // and nothing before the NUL is written.
  std::string nul("a.txt\0../../x", 13);
  auto s = put(nul, "x");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrInvalidPath));
  EXPECT_FALSE(fs::exists(user() / "a.txt"));

  // A name past the file system's limit fails cleanly.
  EXPECT_FALSE(put(std::string(300, 'n'), "x"));
  // A 255-byte name is accepted because the temporary name beside it is shortened to fit; 300
  // bytes is past the limit and fails.
  EXPECT_TRUE(put(std::string(255, 'n'), "x"));  // temp name must still fit
  // Eight entries come from the five hostile puts (etc, etc/hosts, b, abs, abs/olute, win, 2,
  // 2/stolen) and one from the long name.
  EXPECT_EQ(filesIn(user()).size(), 8u + 1u);   // the five targets' folders and files, plus the long name
}

// Builds links leading outside the root, into another user's folder, to a single file, to nothing,
// and back inside the same user folder.
TEST_F(LocalStorageTest, SymlinksLeadingOutAreRefused) {
  fs::create_directories(user());
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "secret") << "s";
  fs::create_directories(user(2));
  std::ofstream(user(2) / "theirs.txt") << "t";
  fs::create_directory_symlink(dir_ / "outside", user() / "out");
  fs::create_directory_symlink(user(2), user() / "other");
  fs::create_symlink(dir_ / "outside" / "secret", user() / "secret.lnk");
  fs::create_symlink(dir_ / "nowhere", user() / "dangling");
  fs::create_directories(user() / "real");
  fs::create_directory_symlink(user() / "real", user() / "inside");

  // Each path either is a link or passes through one. Get reports ErrInvalidPath, and Exists and
  // List return errors instead of false or an empty list.
  for (const char* p : {"out/secret", "other/theirs.txt", "secret.lnk", "out", "dangling/x"}) {
    auto g = store_->Get(ctx_, 1, p);
    ASSERT_FALSE(g.has_value()) << p;
    EXPECT_TRUE(g.error().Is(ErrInvalidPath)) << p;
    EXPECT_FALSE(store_->Exists(ctx_, 1, p).has_value()) << p;
    EXPECT_FALSE(store_->List(ctx_, 1, p).has_value()) << p;
  }
  EXPECT_FALSE(put("out/new.txt", "x"));
  EXPECT_FALSE(put("dangling/new.txt", "x"));
  EXPECT_FALSE(store_->Mkdir(ctx_, 1, "out/made"));
  EXPECT_FALSE(store_->Delete(ctx_, 1, "out/secret"));
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "new.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "made"));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "secret"));

  // Nothing here makes links, so even one that stays inside is refused: a
  // lookup never depends on where a link points at that moment.
  auto in = put("inside/a.txt", "in");
  ASSERT_FALSE(in);
  EXPECT_TRUE(in.error().Is(ErrInvalidPath));
  EXPECT_FALSE(fs::exists(user() / "real" / "a.txt"));
  // Deleting a link removes only the link.
  EXPECT_TRUE(store_->Delete(ctx_, 1, "out"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(user() / "out")));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "secret"));
  // Put over a link replaces the link, not what it points to.
  EXPECT_TRUE(put("secret.lnk", "mine"));
  EXPECT_EQ(slurp(dir_ / "outside" / "secret"), "s");
  EXPECT_EQ(slurp(user() / "secret.lnk"), "mine");
}

// The reader fails at 2 MiB of a declared 3 MiB. The reader's error message comes back unchanged,
// the old content survives, and no temporary file is left.
TEST_F(LocalStorageTest, FailedPutKeepsOldContentAndLeavesNoTemp) {
  ASSERT_TRUE(put("doc.txt", "old content"));
  StringReader broken(std::string(3 << 20, 'n'), 2 << 20);
  auto s = store_->Put(ctx_, 1, "doc.txt", broken, 3 << 20);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "connection reset");
  EXPECT_EQ(slurp(user() / "doc.txt"), "old content");
  EXPECT_EQ(filesIn(user()), std::vector<std::string>{"doc.txt"});
}

// All four spellings clean to the top of the tree, which is never a writable file; at most the
// user folder itself may have been created.
TEST_F(LocalStorageTest, PutOntoTheUserFolderFails) {
  for (const char* p : {"", "/", "..", "."}) {
    EXPECT_FALSE(put(p, "x")) << p;
  }
  EXPECT_TRUE(filesIn(dir_ / "files").size() <= 1u);  // at most the empty user folder
}

// The callback runs mid-write. Get must still see the old bytes, and the folder must hold exactly
// the target and one temporary file.
TEST_F(LocalStorageTest, ReadersSeeOldContentWhileAWriteRuns) {
  ASSERT_TRUE(put("f.txt", "old"));
  std::string seen;
  std::vector<std::string> during;
  SlowReader slow("brand new content", [&] {
    auto g = store_->Get(ctx_, 1, "f.txt");
    ASSERT_TRUE(g.has_value());
    seen = readAll(*g->Stream);
    for (auto& e : fs::directory_iterator(user())) during.push_back(e.path().filename().string());
  });
  ASSERT_TRUE(store_->Put(ctx_, 1, "f.txt", slow, 17));
  EXPECT_EQ(seen, "old");
  ASSERT_EQ(during.size(), 2u);
  // Directory order is unspecified, so the test takes whichever entry is not the target.
  const std::string tmp = during[0] == "f.txt" ? during[1] : during[0];
  EXPECT_TRUE(IsTempName(tmp)) << tmp;
  EXPECT_EQ(slurp(user() / "f.txt"), "brand new content");
}

// Six writers each put 3 MiB of their own letter to one path. Every put must succeed, the result
// must be exactly one writer's bytes, and no temporary file may remain; which writer wins is not
// checked.
TEST_F(LocalStorageTest, ConcurrentPutsOfOnePathNeverMix) {
  constexpr int kWriters = 6;
  constexpr std::size_t kSize = 3 << 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      StringReader r(std::string(kSize, static_cast<char>('a' + i)));
      if (!store_->Put(ctx_, 1, "same.bin", r, kSize)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string got = slurp(user() / "same.bin");
  ASSERT_EQ(got.size(), kSize);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos) << "bytes of several writers mixed";
  EXPECT_EQ(filesIn(user()), std::vector<std::string>{"same.bin"});
}

// A path that runs through a regular file ("file.txt/below") counts as not found, not as an
// invalid path.
TEST_F(LocalStorageTest, GetMissingIsNotFound) {
  for (const char* p : {"missing/x.txt", "nope.txt"}) {
    auto g = store_->Get(ctx_, 1, p);
    ASSERT_FALSE(g.has_value());
    EXPECT_TRUE(g.error().Is(ErrNotFound));
  }
  ASSERT_TRUE(put("file.txt", "x"));
  auto g = store_->Get(ctx_, 1, "file.txt/below");
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().Is(ErrNotFound));
}

TEST_F(LocalStorageTest, GetOfAFolderReportsAFolder) {
  ASSERT_TRUE(store_->Mkdir(ctx_, 1, "pics"));
  auto g = store_->Get(ctx_, 1, "pics");
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->Info.IsDir);
}

// Mkdir of an existing folder succeeds and Mkdir over a file fails. Delete removes a folder with
// its contents, and Delete of a missing path succeeds.
TEST_F(LocalStorageTest, ExistsDeleteMkdir) {
  ASSERT_TRUE(store_->Mkdir(ctx_, 1, "a/b/c"));
  ASSERT_TRUE(store_->Mkdir(ctx_, 1, "a/b/c"));  // again: no error
  EXPECT_TRUE(fs::is_directory(user() / "a/b/c"));
  EXPECT_EQ(store_->Exists(ctx_, 1, "a/b"), true);
  EXPECT_EQ(store_->Exists(ctx_, 1, "a/x"), false);
  ASSERT_TRUE(put("a/b/c/f.txt", "x"));
  EXPECT_FALSE(store_->Mkdir(ctx_, 1, "a/b/c/f.txt"));
  EXPECT_TRUE(store_->Delete(ctx_, 1, "a"));
  EXPECT_FALSE(fs::exists(user() / "a"));
  EXPECT_TRUE(store_->Delete(ctx_, 1, "never/was"));
}

// Names sort by byte, so "C" comes before "a.txt". Listing a missing folder creates it and returns
// an empty list, while listing a file is an error.
TEST_F(LocalStorageTest, ListSortsAndCreatesMissingFolder) {
  ASSERT_TRUE(put("d/b.txt", "bb"));
  ASSERT_TRUE(put("d/a.txt", "a"));
  ASSERT_TRUE(store_->Mkdir(ctx_, 1, "d/C"));
  auto l = store_->List(ctx_, 1, "d");
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->size(), 3u);
  EXPECT_EQ((*l)[0].Name, "C");
  EXPECT_TRUE((*l)[0].IsDir);
  EXPECT_EQ((*l)[1].Name, "a.txt");
  EXPECT_EQ((*l)[2].Size, 2);

  auto empty = store_->List(ctx_, 1, "new");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(fs::is_directory(user() / "new"));

  EXPECT_FALSE(store_->List(ctx_, 1, "d/a.txt").has_value());
}

// Only the reserved upload folder at the top is skipped; the same name deeper down is walked and
// reported with its full relative path. The Err status is truthy on success.
TEST_F(LocalStorageTest, ListRecursiveSkipsOnlyTopUploadFolder) {
  ASSERT_TRUE(put(".orventa-uploads/x/metadata.json", "{}"));
  ASSERT_TRUE(put("docs/.orventa-uploads/y.txt", "y"));
  ASSERT_TRUE(put("a.txt", "a"));
  auto t = store_->ListRecursive(ctx_, 1);
  ASSERT_TRUE(t.Err);
  ASSERT_EQ(t.Entries.size(), 2u);
  EXPECT_EQ(t.Entries[0].Path, "a.txt");
  EXPECT_EQ(t.Entries[1].Path, "docs/.orventa-uploads/y.txt");
  EXPECT_EQ(t.Entries[1].Info.Name, "y.txt");

  // A user with no folder yet gets an empty tree, and the folder is created.
  auto fresh = store_->ListRecursive(ctx_, 5);
  EXPECT_TRUE(fresh.Err);
  EXPECT_TRUE(fresh.Entries.empty());
  EXPECT_TRUE(fs::is_directory(user(5)));
}

// A cancelled context makes ListRecursive report ErrCanceled in Err; cancelling the child leaves
// the parent context usable.
TEST_F(LocalStorageTest, ListRecursiveStopsWhenCancelled) {
  ASSERT_TRUE(put("a.txt", "a"));
  Context c = ctx_.WithCancel();
  c.Cancel();
  auto t = store_->ListRecursive(c, 1);
  ASSERT_FALSE(t.Err);
  EXPECT_TRUE(t.Err.error().Is(ErrCanceled));
  EXPECT_TRUE(ctx_.Err());  // the parent lives on
}

// Cancelling the root reaches the grandchild through both WithTimeout and WithCancel, and SleepFor
// then returns false instead of waiting an hour.
TEST(ContextTest, DeadlinesAndCancellation) {
  Context root = Context::Background();
  Context child = root.WithTimeout(std::chrono::hours(1));
  Context grand = child.WithCancel();
  EXPECT_TRUE(grand.Err());
  root.Cancel();
  EXPECT_TRUE(grand.Err().error().Is(ErrCanceled));
  EXPECT_FALSE(grand.SleepFor(std::chrono::hours(1)));

  // A zero timeout has already passed when it is made, so it reports ErrDeadlineExceeded at once.
  Context expired = Context::Background().WithTimeout(std::chrono::nanoseconds(0));
  EXPECT_TRUE(expired.Err().error().Is(ErrDeadlineExceeded));
}

TEST_F(LocalStorageTest, TemporaryFilesAreNeverShownAndStaleOnesGo) {
  ASSERT_TRUE(put("d/a.bin", "a"));
  const std::string live = "a.bin.orventa-0123456789abcdef.tmp", stale = "b.bin.orventa-fedcba9876543210.tmp";
  std::ofstream(user() / "d" / live) << "in flight";
  std::ofstream(user() / "d" / stale) << "left by a kill";
  // Backdating by an hour makes this file older than the cutoff below; the "live" file keeps its
  // fresh time.
  fs::last_write_time(user() / "d" / stale, fs::file_time_type::clock::now() - std::chrono::hours(1));

  auto listed = store_->List(ctx_, 1, "d");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "a.bin");
  auto got = store_->Get(ctx_, 1, "d/" + live);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNotFound));
  EXPECT_EQ(store_->Exists(ctx_, 1, "d/" + live), Result<bool>(false));

  // The cutoff is nanoseconds since the epoch, one minute ago. The backdated file falls before it
  // and is removed, while the just-written one is kept.
  const auto cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch() - std::chrono::minutes(1))
                          .count();
  ASSERT_TRUE(store_->RemoveStaleTemps(ctx_, 1, "d", cutoff));
  EXPECT_TRUE(fs::exists(user() / "d" / live));
  EXPECT_FALSE(fs::exists(user() / "d" / stale));
  EXPECT_TRUE(fs::exists(user() / "d" / "a.bin"));
  // A folder that does not exist is not an error for RemoveStaleTemps.
  EXPECT_TRUE(store_->RemoveStaleTemps(ctx_, 1, "missing", cutoff));
}

// Move and Copy refuse before touching anything: every case leaves the tree
// as it was.
TEST_F(LocalStorageTest, TransferRefusals) {
  // Each case gives the expected error as a pointer, checked with Is. For example, "d" onto itself
  // with overwrite is ErrHoldsSource, "d" into "d/new" is ErrIntoItself, and a target with the
  // temporary name form is ErrInvalidPath.
  const struct {
    std::string from, to;
    bool overwrite;
    const Error* want;
  } cases[] = {
      {"missing.txt", "x.txt", false, &ErrNotFound},
      {"gone/a.txt", "x.txt", false, &ErrNotFound},
      {"d/a.txt", "b.txt", false, &ErrExists},
      {"d", "e", false, &ErrExists},
      {"d", "d", false, &ErrExists},
      {"d", "d", true, &ErrHoldsSource},
      {"d/a.txt", "d", true, &ErrHoldsSource},  // would take the source along
      {"d/sub/c.txt", "d", true, &ErrHoldsSource},
      {"d", "d/sub", true, &ErrIntoItself},
      {"d", "d/sub/new", false, &ErrIntoItself},
      {"d", "d/new", false, &ErrIntoItself},
      {"d/a.txt", "nowhere/a.txt", false, &ErrNoParent},
      {"d/a.txt", "b.txt/a.txt", false, &ErrNoParent},  // a file where the folder should be
      {"", "x", false, &ErrInvalidPath},
      {"d", "/", true, &ErrInvalidPath},
      {"d/a.txt", "x.orventa-0123456789abcdef.tmp", false, &ErrInvalidPath},
  };
  ASSERT_TRUE(put("d/a.txt", "a"));
  ASSERT_TRUE(put("d/sub/c.txt", "c"));
  ASSERT_TRUE(put("e/keep.txt", "e"));
  ASSERT_TRUE(put("b.txt", "b"));
  const std::vector<std::string> before = filesIn(user());
  for (const auto& tc : cases) {
    // Each case runs as Move and then as Copy. Copy sees the same tree only because Move was
    // refused, and the tree is checked after each call.
    for (bool copy : {false, true}) {
      Status s = copy ? store_->Copy(ctx_, 1, tc.from, tc.to, tc.overwrite)
                      : store_->Move(ctx_, 1, tc.from, tc.to, tc.overwrite);
      ASSERT_FALSE(s) << tc.from << " -> " << tc.to << (copy ? " copy" : " move");
      EXPECT_TRUE(s.error().Is(*tc.want)) << tc.from << " -> " << tc.to << ": " << s.error().message();
      EXPECT_EQ(filesIn(user()), before) << tc.from << " -> " << tc.to;
    }
  }
}

// An unchanged inode and modification time show that Move renames rather than copying.
TEST_F(LocalStorageTest, MoveIsARenameAndReplacesWhole) {
  ASSERT_TRUE(put("a/photo.jpg", "jpeg"));
  ASSERT_TRUE(put("b/old.txt", "old"));
  struct stat before {};
  ASSERT_EQ(::stat((user() / "a/photo.jpg").c_str(), &before), 0);

  ASSERT_TRUE(store_->Move(ctx_, 1, "a/photo.jpg", "a/renamed.jpg", false));
  struct stat after {};
  ASSERT_EQ(::stat((user() / "a/renamed.jpg").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A folder over a folder: the old one goes entirely, nothing is merged,
  // and no aside copy is left.
  ASSERT_TRUE(store_->Move(ctx_, 1, "a", "b", true));
  EXPECT_EQ(filesIn(user()), (std::vector<std::string>{"b", "b/renamed.jpg"}));
  // A file over a folder and a folder over a file.
  ASSERT_TRUE(put("f.txt", "f"));
  ASSERT_TRUE(store_->Move(ctx_, 1, "f.txt", "b", true));
  EXPECT_EQ(slurp(user() / "b"), "f");
  ASSERT_TRUE(store_->Mkdir(ctx_, 1, "g/h"));
  ASSERT_TRUE(store_->Move(ctx_, 1, "g", "b", true));
  EXPECT_EQ(filesIn(user()), (std::vector<std::string>{"b", "b/h"}));
}

TEST_F(LocalStorageTest, CopyKeepsTimesAndReplacesWhole) {
  ASSERT_TRUE(put("src/a.jpg", "picture"));
  ASSERT_TRUE(put("src/deep/b.txt", std::string(3u << 20, 'x')));
  ASSERT_TRUE(put("dst/stale.txt", "stale"));
  // Backdating by a day lets the ModTime comparison below show that Copy keeps the source's times
  // instead of stamping the copy time.
  fs::last_write_time(user() / "src/a.jpg", fs::file_time_type::clock::now() - std::chrono::hours(24));

  ASSERT_TRUE(store_->Copy(ctx_, 1, "src", "dst", true));
  EXPECT_EQ(filesIn(user() / "dst"), (std::vector<std::string>{"a.jpg", "deep", "deep/b.txt"}));
  EXPECT_EQ(slurp(user() / "dst/a.jpg"), "picture");
  EXPECT_EQ(slurp(user() / "dst/deep/b.txt").size(), 3u << 20);
  auto a = store_->Get(ctx_, 1, "src/a.jpg");
  auto b = store_->Get(ctx_, 1, "dst/a.jpg");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Info.ModTime, b->Info.ModTime);
  EXPECT_EQ(slurp(user() / "src/a.jpg"), "picture");

  ASSERT_TRUE(store_->Copy(ctx_, 1, "src/a.jpg", "copy.jpg", false));
  EXPECT_EQ(slurp(user() / "copy.jpg"), "picture");
}

// A copy that stops midway leaves nothing at the target, not even a part.
TEST_F(LocalStorageTest, CopyCutShortLeavesNothing) {
  ASSERT_TRUE(put("src/a.txt", "a"));
  ASSERT_TRUE(put("src/b.txt", "b"));
  ASSERT_TRUE(put("dst/keep.txt", "keep"));
  const std::vector<std::string> before = filesIn(user());
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  for (bool overwrite : {false, true}) {
    const std::string to = overwrite ? "dst" : "new";
    Status s = store_->Copy(cancelled, 1, "src", to, overwrite);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrCanceled)) << s.error().message();
    EXPECT_EQ(filesIn(user()), before);
  }
}

TEST_F(LocalStorageTest, StagingFoldersAreListedNotWalked) {
  ASSERT_TRUE(put("a.txt", "a"));
  // A folder with the temporary name form, as made by TempNameFor.
  const std::string stage = TempNameFor("copy");
  fs::create_directories(user() / stage / "inner");
  { std::ofstream(user() / stage / "inner" / "x.jpg") << "x"; }
  // ListRecursive reports the folder with the temporary name as one folder entry and does not
  // descend into it, so inner/x.jpg is absent.
  storage::Tree t = store_->ListRecursive(ctx_, 1);
  ASSERT_TRUE(t.Err);
  ASSERT_EQ(t.Entries.size(), 2u);
  EXPECT_EQ(t.Entries[0].Path, "a.txt");
  EXPECT_EQ(t.Entries[1].Path, stage);
  EXPECT_TRUE(t.Entries[1].Info.IsDir);
}

// The form needs a non-empty name before ".orventa-" and exactly 16 lowercase hex digits;
// uppercase digits or a bare ".tmp" suffix don't match.
TEST(TempNameTest, Recognised) {
  EXPECT_TRUE(IsTempName("a.jpg.orventa-0123456789abcdef.tmp"));
  EXPECT_FALSE(IsTempName("a.jpg.tmp"));
  EXPECT_FALSE(IsTempName(".orventa-0123456789abcdef.tmp"));
  EXPECT_FALSE(IsTempName("a.orventa-0123456789ABCDEF.tmp"));
}

}  // namespace
}  // namespace orventa::storage
