#include "internal/file/name_index.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/meta/migrations.h"
#include "internal/meta/testutil_test.h"
#include "internal/storage/local.h"

namespace orventa::file {
namespace {

class TextReader final : public Reader {
 public:
  explicit TextReader(std::string s) : s_(std::move(s)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    const std::size_t k = std::min(n, s_.size() - pos_);
    s_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

std::int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class NameIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = meta::testing::MustOpen(dir_.file("orventa.db"));
    ASSERT_TRUE(db_);
    ASSERT_TRUE(meta::Migrate(*db_));
    auto r = db_->Exec(
        "INSERT INTO users (username, email, password_hash, created_at, updated_at) "
        "VALUES ('ann', 'ann@example.com', 'x', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
    ASSERT_TRUE(r);
    user_ = r->last_insert_id;
    auto store = storage::NewLocalStorage(dir_.file("files"));
    ASSERT_TRUE(store);
    store_ = std::move(*store);
    index_ = std::make_unique<NameIndex>(*db_, *store_);
  }

  void put(const std::string& path) {
    TextReader r("x");
    ASSERT_TRUE(store_->Put(ctx_, user_, path, r, 1));
    index_->FileStored(ctx_, user_, path, 0);
  }

  std::vector<std::string> found(const std::string& q, const std::string& folder = "") {
    auto hits = index_->Search(user_, folder, q, 1000);
    EXPECT_TRUE(hits);
    std::vector<std::string> out;
    if (hits) {
      for (const NameHit& h : *hits) out.push_back(h.Path);
      std::sort(out.begin(), out.end());
    }
    return out;
  }

  meta::testing::TempDir dir_;
  std::unique_ptr<meta::DB> db_;
  std::unique_ptr<storage::LocalStorage> store_;
  std::unique_ptr<NameIndex> index_;
  std::int64_t user_ = 0;
  Context ctx_ = Context::Background();
};

// A walk that began before a write must not undo it: the walk did not see
// the new file, but the file is there.
TEST_F(NameIndexTest, WalkKeepsWhatWasWrittenAfterItBegan) {
  put("a/old.txt");
  const std::int64_t startedAt = wallNanos();
  storage::Tree tree = store_->ListRecursive(ctx_, user_);
  ASSERT_TRUE(tree.Err);
  put("a/late.txt");
  ASSERT_TRUE(db_->Exec("INSERT INTO file_names VALUES (?1, 'gone.txt', 'gone.txt', 'gone.txt', 0, 1, 0, 0)",
                        {meta::Arg(user_)}));

  index_->TreeListed(ctx_, user_, tree, startedAt);
  EXPECT_EQ(found("t"), (std::vector<std::string>{"a/late.txt", "a/old.txt"}));
  EXPECT_EQ(found("a"), (std::vector<std::string>{"a", "a/late.txt"}));
}

// Rows folded by an older release, which left some capitals as they were
// (here "µ", which now folds to "μ"), are folded anew by the next walk.
TEST_F(NameIndexTest, WalkRefoldsRowsOfOlderRules) {
  put("\u00b5m.txt");
  ASSERT_TRUE(db_->Exec("UPDATE file_names SET folded = name, indexed_at_ns = 0 WHERE user_id = ?1",
                        {meta::Arg(user_)}));
  EXPECT_TRUE(found("\u00b5m").empty());
  const std::int64_t startedAt = wallNanos();
  storage::Tree tree = store_->ListRecursive(ctx_, user_);
  ASSERT_TRUE(tree.Err);
  index_->TreeListed(ctx_, user_, tree, startedAt);
  EXPECT_EQ(found("\u00b5M"), (std::vector<std::string>{"\u00b5m.txt"}));
  EXPECT_EQ(found("\u03bcm"), (std::vector<std::string>{"\u00b5m.txt"}));
}

// Paths in other scripts: the moved rows keep the whole tail after the old
// prefix, whatever its length in bytes.
TEST_F(NameIndexTest, MoveAndCopyCarryTheRowsBelow) {
  put("\u00dcber/\u5bb6/\u00fc.txt");
  ASSERT_TRUE(store_->Move(ctx_, user_, "\u00dcber", "\u00c4", false));
  index_->TreeMoved(ctx_, user_, "\u00dcber", "\u00c4");
  EXPECT_EQ(found("\u00fc"), (std::vector<std::string>{"\u00c4/\u5bb6/\u00fc.txt"}));
  EXPECT_EQ(found("\u00fcber"), (std::vector<std::string>{}));

  ASSERT_TRUE(store_->Copy(ctx_, user_, "\u00c4/\u5bb6", "\u5bb6", false));
  index_->TreeCopied(ctx_, user_, "\u00c4/\u5bb6", "\u5bb6");
  EXPECT_EQ(found("\u00fc"), (std::vector<std::string>{"\u00c4/\u5bb6/\u00fc.txt", "\u5bb6/\u00fc.txt"}));
  EXPECT_EQ(found("\u00fc", "\u5bb6"), (std::vector<std::string>{"\u5bb6/\u00fc.txt"}));

  ASSERT_TRUE(store_->Delete(ctx_, user_, "\u00c4"));
  index_->PathRemoved(ctx_, user_, "\u00c4");
  EXPECT_EQ(found("\u00fc"), (std::vector<std::string>{"\u5bb6/\u00fc.txt"}));
}

// Names typed composed find names stored decomposed and the other way
// round; the stored names keep their own bytes. Rows folded before names
// were composed are folded again by the next walk of the tree.
TEST_F(NameIndexTest, ComposedAndDecomposedNamesFindEachOther) {
  const std::string nfd = "Cafe\u0301 Me\u0301nu.txt";
  const std::string nfc = "\u00c9t\u00e9.txt";
  put(nfd);
  put(nfc);
  EXPECT_EQ(found("caf\u00e9"), (std::vector<std::string>{nfd}));
  EXPECT_EQ(found("CAFE\u0301"), (std::vector<std::string>{nfd}));
  EXPECT_EQ(found("e\u0301te\u0301"), (std::vector<std::string>{nfc}));
  EXPECT_EQ(found("\u00e9"), (std::vector<std::string>{nfd, nfc}));

  ASSERT_TRUE(db_->Exec("UPDATE file_names SET folded = 'cafe\u0301 me\u0301nu.txt' WHERE path = ?1",
                        {meta::Arg(nfd)}));
  EXPECT_EQ(found("caf\u00e9"), (std::vector<std::string>{}));
  const std::int64_t startedAt = wallNanos();
  index_->TreeListed(ctx_, user_, store_->ListRecursive(ctx_, user_), startedAt);
  EXPECT_EQ(found("caf\u00e9"), (std::vector<std::string>{nfd}));
  auto hits = index_->Search(user_, "", "menu", 10);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  hits = index_->Search(user_, "", "M\u00c9NU", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().Info.Name, nfd);
}

// The copy's rows say what a listing of the copy says: its new folders
// have times of their own, its files keep theirs, and the links of the
// source (which a copy leaves behind) are not there.
TEST_F(NameIndexTest, CopyRowsAgreeWithTheCopy) {
  put("src/sub/a.txt");
  put("src/b.txt");
  const std::string home = dir_.file("files") + "/" + std::to_string(user_);
  ASSERT_EQ(::symlink("/etc/hostname", (home + "/src/link").c_str()), 0);
  // An hour ago, on every file and folder of the source.
  const struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (const char* p : {"src/sub/a.txt", "src/b.txt", "src/sub", "src"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (home + "/" + p).c_str(), old, 0), 0) << p;
  }
  const std::int64_t startedAt = wallNanos() - 1;
  index_->TreeListed(ctx_, user_, store_->ListRecursive(ctx_, user_), startedAt);
  ASSERT_EQ(found("link"), (std::vector<std::string>{"src/link"}));

  ASSERT_TRUE(store_->Copy(ctx_, user_, "src", "dst", false));
  index_->TreeCopied(ctx_, user_, "src", "dst");

  std::map<std::string, storage::FileInfo> rows;
  auto hits = index_->Search(user_, "dst", "", 1000);
  ASSERT_TRUE(hits);
  for (const NameHit& h : *hits) rows[h.Path] = h.Info;
  std::map<std::string, storage::FileInfo> listed;
  for (const char* folder : {"dst", "dst/sub"}) {
    auto infos = store_->List(ctx_, user_, folder);
    ASSERT_TRUE(infos);
    for (const storage::FileInfo& i : *infos) listed[std::string(folder) + "/" + i.Name] = i;
  }
  ASSERT_EQ(rows.size(), listed.size());
  for (const auto& [path, want] : listed) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(rows.contains(path));
    EXPECT_EQ(rows[path].IsDir, want.IsDir);
    EXPECT_EQ(rows[path].Size, want.Size);
    EXPECT_EQ(rows[path].ModTime, want.ModTime);
  }
  EXPECT_EQ(found("link"), (std::vector<std::string>{"src/link"}));
  auto top = store_->Stat(ctx_, user_, "dst");
  ASSERT_TRUE(top);
  hits = index_->Search(user_, "", "dst", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().Info.ModTime, top->ModTime);
}

}  // namespace
}  // namespace orventa::file
