/*
 * Exercises the name rules and isolatedFS against a real LocalStorage in a temporary directory.
 * The fixture makes files/7 and files/8 as two user folders and, beside them, an outside folder
 * holding secret.txt, and it runs requests as user 7. The tests pair lexical cases with on-disk
 * checks. They confirm that "..", backslashes, NUL characters and symbolic links neither read nor
 * change anything outside user 7's folder. They also confirm that missing folders are not created
 * as a side effect of Stat, List or TreeBytes.
 */
#include "internal/webdav/file_system.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/common/memory_reader.h"
#include "internal/http/context.h"
#include "internal/http/testing.h"
#include "internal/storage/local.h"

namespace orventa::webdav {
namespace {

namespace stdfs = std::filesystem;

TEST(CleanDavName, LexicalRules) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Every form of the top folder, including ".." above it, cleans to "". Backslash and NUL cases
  // must give nullopt rather than a cleaned path.
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {".", ""},
      {"..", ""},
      {"/../..", ""},
      {"a/b", "a/b"},
      {"/a//b/", "a/b"},
      {"/a/./b", "a/b"},
      {"/a/../../b", "b"},
      {"../../etc/passwd", "etc/passwd"},
      {"/a/b/..", "a"},
      {"a\\b", std::nullopt},
      {"/..\\..\\etc", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"/ä/ö.txt", "ä/ö.txt"},
  };
  // Streaming the input into the failure message shows which case broke.
  for (const Case& c : cases) EXPECT_EQ(cleanDavName(c.in), c.want) << c.in;
}

TEST(CleanDavName, PathHelpers) {
  EXPECT_EQ(davParent("a/b/c"), "a/b");
  EXPECT_EQ(davParent("a"), "");
  EXPECT_EQ(davBase("a/b/c"), "c");
  EXPECT_EQ(davBase("a"), "a");
  EXPECT_TRUE(davWithin("a/b", "a"));
  EXPECT_TRUE(davWithin("a", "a"));
  EXPECT_TRUE(davWithin("a", ""));
  // A shared prefix without a slash boundary does not count as containment.
  EXPECT_FALSE(davWithin("ab", "a"));
  EXPECT_FALSE(davWithin("a", "a/b"));
  EXPECT_EQ(davJoin("", "x"), "x");
  EXPECT_EQ(davJoin("a", "x"), "a/x");
}

class IsolatedFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orventa-davfs-XXXXXX";
    // mkdtemp replaces the X characters and creates the directory. If it fails, ASSERT stops
    // SetUp, so no test runs on a bad base.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/files";
    stdfs::create_directories(root_ + "/7");
    stdfs::create_directories(root_ + "/8");
    // The outside folder sits beside the storage root, so any read of secret.txt through
    // isolatedFS would mean leaving the root.
    stdfs::create_directories(base_ + "/outside");
    write(base_ + "/outside/secret.txt", "secret");
    store_ = std::make_unique<storage::LocalStorage>(root_);
    req_ = http::testing::NewRequest("PROPFIND", "/webdav/");
    ctx_ = std::make_unique<http::Context>(*req_, rec_);
    // Every test that uses ctx_ acts as user 7.
    ctx_->Set(kDavUserKey, std::int64_t{7});
  }
  void TearDown() override { stdfs::remove_all(base_); }

  // std::ofstream truncates, so write replaces the whole content.
  static void write(const std::string& path, const std::string& data) { std::ofstream(path) << data; }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The on-disk path of a name inside user 7's folder, or the folder itself for "".
  std::string user(const std::string& rel = "") const { return rel.empty() ? root_ + "/7" : root_ + "/7/" + rel; }
  // Wraps the data in a MemoryReader and passes its exact length as the declared size.
  Status put(isolatedFS& fs, std::string_view name, std::string data) {
    MemoryReader in(data);
    return fs.Write(*ctx_, name, in, static_cast<std::int64_t>(data.size()));
  }

  std::string base_;
  std::string root_;
  std::unique_ptr<storage::LocalStorage> store_;
  std::unique_ptr<http::Request> req_;
  http::testing::Recorder rec_;
  std::unique_ptr<http::Context> ctx_;
};

TEST_F(IsolatedFSTest, NamesResolveInsideTheUserFolder) {
  isolatedFS fs(*store_);
  // "/../../docs" clamps at the top and lands at docs inside user 7's folder.
  ASSERT_TRUE(fs.Mkdir(*ctx_, "/../../docs"));
  EXPECT_TRUE(stdfs::is_directory(user("docs")));
  // Three ".." after docs still end at the top, giving "a.txt".
  ASSERT_TRUE(put(fs, "/docs/../../../a.txt", "hello"));
  EXPECT_EQ(read(user("a.txt")), "hello");
  auto info = fs.Stat(*ctx_, "a.txt");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 5);
  EXPECT_FALSE(info->dir);
  EXPECT_EQ(info->name, "a.txt");
  // Another user's context sees another folder.
  auto req = http::testing::NewRequest("GET", "/webdav/a.txt");
  http::testing::Recorder rec;
  http::Context other(*req, rec);
  other.Set(kDavUserKey, std::int64_t{8});
  // User 8 has an empty folder, so the same name does not exist for them.
  EXPECT_TRUE(fs.Stat(other, "a.txt").error().Is(ErrDavNotExist));
}

TEST_F(IsolatedFSTest, BackslashAndNulNamesDoNotExist) {
  isolatedFS fs(*store_);
  write(user("a"), "plain a");
  // The explicit length keeps the embedded NUL, which a plain literal would cut off.
  for (std::string name : {std::string("a\\b"), std::string("..\\..\\outside"), std::string("a\0x", 3)}) {
    EXPECT_TRUE(fs.Stat(*ctx_, name).error().Is(ErrDavNotExist)) << name;
    EXPECT_TRUE(fs.Mkdir(*ctx_, name).error().Is(ErrDavNotExist));
    EXPECT_TRUE(put(fs, name, "x").error().Is(ErrDavNotExist));
    EXPECT_TRUE(fs.Open(*ctx_, name).error().Is(ErrDavNotExist));
    EXPECT_TRUE(fs.RemoveAll(*ctx_, name).error().Is(ErrDavNotExist));
  }
  // All five operations failed before touching the disk: the file is unchanged and it is still the
  // only entry.
  EXPECT_EQ(read(user("a")), "plain a");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(user()), stdfs::directory_iterator()), 1);
}

TEST_F(IsolatedFSTest, TopFolderIsNotRemoved) {
  isolatedFS fs(*store_);
  write(user("x"), "x");
  // All four names clean to "", the user folder itself.
  for (const char* name : {"", "/", "..", "/a/.."}) {
    EXPECT_TRUE(fs.RemoveAll(*ctx_, name).error().Is(ErrDavInvalid)) << name;
  }
  EXPECT_TRUE(stdfs::exists(user("x")));
}

TEST_F(IsolatedFSTest, LinksOutOfTheFolderAreRefusedAndRemovedWithoutFollowing) {
  isolatedFS fs(*store_);
  // The links lead outside the root, into user 8's folder, and to a folder inside user 7's own
  // tree.
  stdfs::create_directory_symlink(base_ + "/outside", user("out"));
  stdfs::create_symlink(base_ + "/outside/secret.txt", user("secret"));
  stdfs::create_symlink("../8", user("neighbour"));
  stdfs::create_directories(user("inside"));
  stdfs::create_symlink("inside", user("alias"));

  // Passing through a link shows up as permission denied, the condition davErr gives an
  // invalid-path failure.
  EXPECT_TRUE(fs.Stat(*ctx_, "out/secret.txt").error().Is(ErrDavPermission));
  EXPECT_TRUE(fs.Open(*ctx_, "secret").error().Is(ErrDavPermission));
  EXPECT_TRUE(put(fs, "out/new.txt", "x").error().Is(ErrDavPermission));
  EXPECT_TRUE(fs.Mkdir(*ctx_, "out/newdir").error().Is(ErrDavPermission));
  EXPECT_TRUE(fs.List(*ctx_, "out").error().Is(ErrDavPermission));
  EXPECT_TRUE(fs.Stat(*ctx_, "neighbour").error().Is(ErrDavPermission));
  // Nothing makes links here, so one that stays inside is refused as well.
  EXPECT_TRUE(fs.Stat(*ctx_, "alias").error().Is(ErrDavPermission));

  // Removal works on the links themselves, and the outside target keeps its content.
  ASSERT_TRUE(fs.RemoveAll(*ctx_, "out"));
  ASSERT_TRUE(fs.RemoveAll(*ctx_, "secret"));
  EXPECT_EQ(read(base_ + "/outside/secret.txt"), "secret");
  // symlink_status checks the link itself, which exists() on the path would follow.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(user("out"))));
}

TEST_F(IsolatedFSTest, RemoveAllTakesTreesAndMissingIsSuccess) {
  isolatedFS fs(*store_);
  stdfs::create_directories(user("t/a/b"));
  write(user("t/a/b/f"), "f");
  write(user("t/g"), "g");
  // A link inside the removed tree must not lead removal into the outside folder.
  stdfs::create_directory_symlink(base_ + "/outside", user("t/a/link"));
  ASSERT_TRUE(fs.RemoveAll(*ctx_, "t"));
  EXPECT_FALSE(stdfs::exists(user("t")));
  EXPECT_TRUE(stdfs::exists(base_ + "/outside/secret.txt"));
  // Removing a name that is already gone, or whose parent is missing, still succeeds.
  EXPECT_TRUE(fs.RemoveAll(*ctx_, "t"));
  EXPECT_TRUE(fs.RemoveAll(*ctx_, "missing/x"));
}

TEST_F(IsolatedFSTest, MkdirAndWriteNeedTheirFolder) {
  isolatedFS fs(*store_);
  // Neither operation may create the missing parent along the way.
  EXPECT_TRUE(fs.Mkdir(*ctx_, "a/b").error().Is(ErrDavNotExist));  // parent missing
  EXPECT_TRUE(put(fs, "a/b.txt", "x").error().Is(ErrDavNotExist));
  EXPECT_FALSE(stdfs::exists(user("a")));
  ASSERT_TRUE(fs.Mkdir(*ctx_, "a"));
  EXPECT_TRUE(fs.Mkdir(*ctx_, "a").error().Is(ErrDavExist));
  ASSERT_TRUE(put(fs, "a/b.txt", "one"));
  // A second write replaces the first content completely.
  ASSERT_TRUE(put(fs, "a/b.txt", "two"));
  EXPECT_EQ(read(user("a/b.txt")), "two");
  // Listing a file is answered as not existing.
  EXPECT_TRUE(fs.List(*ctx_, "a/b.txt").error().Is(ErrDavNotExist));
}

TEST_F(IsolatedFSTest, ListSortsAndMarksLinks) {
  isolatedFS fs(*store_);
  write(user("b"), "bb");
  stdfs::create_directories(user("a"));
  stdfs::create_symlink(base_ + "/outside/secret.txt", user("c"));
  // The entries come back as a (folder), b (2 bytes), c (link to the outside file).
  auto entries = fs.List(*ctx_, "");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_TRUE((*entries)[0].dir);
  EXPECT_EQ((*entries)[1].size, 2);
  EXPECT_TRUE((*entries)[2].link);
  EXPECT_TRUE(fs.List(*ctx_, "missing").error().Is(ErrDavNotExist));
  // The failed listing did not create the folder.
  EXPECT_FALSE(stdfs::exists(user("missing")));
}

TEST_F(IsolatedFSTest, MissingUserFolderAndTreeBytes) {
  isolatedFS fs(*store_);
  stdfs::create_directories(user("d/e"));
  write(user("d/e/x"), std::string(100, 'x'));
  write(user("y"), std::string(23, 'y'));
  stdfs::create_symlink(base_ + "/outside/secret.txt", user("z"));
  auto bytes = fs.TreeBytes(*ctx_);
  ASSERT_TRUE(bytes);
  // 100 + 23 bytes. The link z to the 6-byte secret adds nothing.
  EXPECT_EQ(*bytes, 123);
  EXPECT_TRUE(fs.FreeBytes(*ctx_));

  auto req = http::testing::NewRequest("GET", "/webdav/");
  http::testing::Recorder rec;
  http::Context fresh(*req, rec);
  fresh.Set(kDavUserKey, std::int64_t{99});
  EXPECT_TRUE(fs.Stat(fresh, "").error().Is(ErrDavNotExist));
  // User 99 has no folder, so the total is 0 rather than an error.
  EXPECT_EQ(fs.TreeBytes(fresh), Result<std::int64_t>(0));
  // Neither Stat nor TreeBytes created a folder for user 99.
  EXPECT_FALSE(stdfs::exists(root_ + "/99"));
  // Nothing is made for a context without a user.
  http::Context anonymous(*req, rec);
  // Without a user id in the context, every name counts as missing.
  EXPECT_TRUE(fs.Stat(anonymous, "").error().Is(ErrDavNotExist));
}

}  // namespace
}  // namespace orventa::webdav
