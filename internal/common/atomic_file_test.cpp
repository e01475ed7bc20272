/*
 * Tests AtomicFile in a fresh folder made for each test. Each test writes through the one-step or
 * two-step path, abandons a temporary, or hits a failing step. Most then check the target's bytes
 * and the folder's full sorted listing, so any leftover temporary shows up as an extra name.
 */
#include "internal/common/atomic_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orventa::fs {
namespace {

namespace stdfs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "orventa-atomic-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, so tmpl then holds the created folder's path;
    // a null result stops the test before dir_ is set.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps cleanup from throwing when removal fails.
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void put(const std::string& name, const std::string& data) const {
    std::ofstream(dir_ / name, std::ios::binary) << data;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  AtomicFile create(std::string tempName = "t.tmp") {
    // The namer returns tempName on every call, so this helper cannot step around a taken name.
    auto f = AtomicFile::Create(dir_.string(), [tempName] { return tempName; });
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
    // void.
    EXPECT_TRUE(f.has_value());
    return std::move(*f);
  }
  stdfs::path dir_;
};

TEST_F(AtomicFileTest, CommitReplacesTheTargetAndLeavesNoTemporary) {
  put("a.txt", "old");
  auto f = create();
  ASSERT_TRUE(f.Write("new content", 11));
  EXPECT_EQ(read("a.txt"), "old");  // untouched until the rename
  ASSERT_TRUE(f.Commit("a.txt"));
  EXPECT_EQ(read("a.txt"), "new content");
  EXPECT_EQ(names(), std::vector<std::string>{"a.txt"});
}

TEST_F(AtomicFileTest, EveryUnfinishedPathRemovesTheTemporary) {
  put("a.txt", "old");
  // Dropped after writing, dropped after Finish, and a rename the target
  // refuses (a folder with something in it): the old content stays and
  // no temporary is left.
  { auto f = create(); ASSERT_TRUE(f.Write("x", 1)); }
  {
    auto f = create();
    ASSERT_TRUE(f.Write("x", 1));
    ASSERT_TRUE(f.Finish());
  }
  // A non-empty folder under the target's name makes the rename fail, because a file cannot
  // replace a directory.
  stdfs::create_directories(dir_ / "folder" / "inside");
  {
    auto f = create();
    ASSERT_TRUE(f.Write("x", 1));
    auto s = f.Commit("folder");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().op, "rename");
  }
  EXPECT_EQ(read("a.txt"), "old");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "folder"}));
}

TEST_F(AtomicFileTest, TwoStepsExposeTheTemporaryAndKeepLeavesIt) {
  auto f = create("note.md.abc.tmp");
  ASSERT_TRUE(f.Write("text", 4));
  ASSERT_TRUE(f.Finish());
  EXPECT_EQ(f.TempName(), "note.md.abc.tmp");
  EXPECT_EQ(read("note.md.abc.tmp"), "text");
  ASSERT_TRUE(f.Publish("7.md"));
  ASSERT_TRUE(f.SyncDir());
  EXPECT_EQ(names(), std::vector<std::string>{"7.md"});

  {
    auto kept = create("kept.tmp");
    // Finish with nothing written still leaves an empty temporary; Keep stops the destructor from
    // removing it.
    ASSERT_TRUE(kept.Finish());
    kept.Keep();
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"7.md", "kept.tmp"}));
}

TEST_F(AtomicFileTest, ATakenNameIsNeverWrittenThrough) {
  put("busy.tmp", "someone else's");
  int calls = 0;
  // The first call returns the taken name and later calls return a free one, so success shows the
  // creation moved on rather than opening the existing file.
  auto f = AtomicFile::Create(dir_.string(), [&] { return ++calls == 1 ? "busy.tmp" : "free.tmp"; });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->TempName(), "free.tmp");
  EXPECT_EQ(read("busy.tmp"), "someone else's");

  // Only taken names: the creation gives up.
  auto none = AtomicFile::Create(dir_.string(), [] { return "busy.tmp"; });
  ASSERT_FALSE(none);
  // The errno of the last exclusive create is reported once the namer's attempts run out.
  EXPECT_EQ(none.error().errnum, EEXIST);

  // A fixed name left by a crash is truncated and reused.
  auto named = AtomicFile::CreateNamed(dir_.string(), "busy.tmp");
  ASSERT_TRUE(named);
  ASSERT_TRUE(named->Write("mine", 4));
  ASSERT_TRUE(named->Commit("done"));
  EXPECT_EQ(read("done"), "mine");
}

TEST_F(AtomicFileTest, AMissingFolderFailsAtOpen) {
  auto f = AtomicFile::Create((dir_ / "missing").string(), [] { return "t.tmp"; });
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().op, "open");
  EXPECT_EQ(f.error().errnum, ENOENT);
}

}  // namespace
}  // namespace orventa::fs
