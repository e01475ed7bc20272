#include "internal/webdav/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/http/context.h"
#include "internal/http/testing.h"

namespace orventa::webdav {
namespace {

namespace stdfs = std::filesystem;

TEST(CleanDavName, LexicalRules) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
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
  EXPECT_FALSE(davWithin("ab", "a"));
  EXPECT_FALSE(davWithin("a", "a/b"));
  EXPECT_EQ(davJoin("", "x"), "x");
  EXPECT_EQ(davJoin("a", "x"), "a/x");
}

class IsolatedFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orventa-davfs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/files";
    stdfs::create_directories(root_ + "/7");
    stdfs::create_directories(root_ + "/8");
    stdfs::create_directories(base_ + "/outside");
    write(base_ + "/outside/secret.txt", "secret");
    req_ = http::testing::NewRequest("PROPFIND", "/webdav/");
    ctx_ = std::make_unique<http::Context>(*req_, rec_);
    ctx_->Set(kDavUserKey, std::int64_t{7});
  }
  void TearDown() override { stdfs::remove_all(base_); }

  static void write(const std::string& path, const std::string& data) { std::ofstream(path) << data; }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string user(const std::string& rel = "") const { return rel.empty() ? root_ + "/7" : root_ + "/7/" + rel; }

  std::string base_;
  std::string root_;
  std::unique_ptr<http::Request> req_;
  http::testing::Recorder rec_;
  std::unique_ptr<http::Context> ctx_;
};

TEST_F(IsolatedFSTest, NamesResolveInsideTheUserFolder) {
  isolatedFS fs(root_);
  ASSERT_TRUE(fs.Mkdir(*ctx_, "/../../docs", 0755));
  EXPECT_TRUE(stdfs::is_directory(user("docs")));
  auto f = fs.OpenFile(*ctx_, "/docs/../../../a.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->WriteAll("hello", 5));
  ASSERT_TRUE(f->Close());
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
  EXPECT_TRUE(fs.Stat(other, "a.txt").error().Is(ErrDavNotExist));
}

TEST_F(IsolatedFSTest, BackslashAndNulNamesDoNotExist) {
  isolatedFS fs(root_);
  write(user("a"), "plain a");
  for (std::string name : {std::string("a\\b"), std::string("..\\..\\outside"), std::string("a\0x", 3)}) {
    EXPECT_TRUE(fs.Stat(*ctx_, name).error().Is(ErrDavNotExist)) << name;
    EXPECT_TRUE(fs.Mkdir(*ctx_, name, 0755).error().Is(ErrDavNotExist));
    auto f = fs.OpenFile(*ctx_, name, O_WRONLY | O_CREAT, 0644);
    EXPECT_TRUE(!f && f.error().Is(ErrDavNotExist));
    EXPECT_TRUE(fs.RemoveAll(*ctx_, name).error().Is(ErrDavNotExist));
    EXPECT_TRUE(fs.Rename(*ctx_, "a", name).error().Is(ErrDavNotExist));
  }
  EXPECT_EQ(read(user("a")), "plain a");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(user()), stdfs::directory_iterator()), 1);
}

TEST_F(IsolatedFSTest, TopFolderIsNeitherRemovedNorRenamed) {
  isolatedFS fs(root_);
  write(user("x"), "x");
  for (const char* name : {"", "/", "..", "/a/.."}) {
    EXPECT_TRUE(fs.RemoveAll(*ctx_, name).error().Is(ErrDavInvalid)) << name;
    EXPECT_TRUE(fs.Rename(*ctx_, name, "moved").error().Is(ErrDavInvalid)) << name;
    EXPECT_TRUE(fs.Rename(*ctx_, "x", name).error().Is(ErrDavInvalid)) << name;
  }
  EXPECT_TRUE(stdfs::exists(user("x")));
}

TEST_F(IsolatedFSTest, LinksOutOfTheFolderAreRefusedAndRemovedWithoutFollowing) {
  isolatedFS fs(root_);
  stdfs::create_directory_symlink(base_ + "/outside", user("out"));
  stdfs::create_symlink(base_ + "/outside/secret.txt", user("secret"));
  stdfs::create_symlink("../8", user("neighbour"));
  stdfs::create_directories(user("inside"));
  stdfs::create_symlink("inside", user("alias"));

  EXPECT_TRUE(fs.Stat(*ctx_, "out/secret.txt").error().Is(ErrDavPermission));
  EXPECT_TRUE(fs.OpenFile(*ctx_, "secret", O_RDONLY, 0).error().Is(ErrDavPermission));
  EXPECT_TRUE(fs.OpenFile(*ctx_, "secret", O_WRONLY | O_TRUNC, 0).error().Is(ErrDavPermission));
  EXPECT_TRUE(fs.OpenFile(*ctx_, "out/new.txt", O_WRONLY | O_CREAT, 0644).error().Is(ErrDavPermission));
  EXPECT_TRUE(fs.Mkdir(*ctx_, "out/newdir", 0755).error().Is(ErrDavPermission));
  EXPECT_TRUE(fs.Stat(*ctx_, "neighbour").error().Is(ErrDavPermission));
  EXPECT_TRUE(fs.Rename(*ctx_, "out/secret.txt", "stolen").error().Is(ErrDavPermission));
  // Nothing makes links here, so one that stays inside is refused as well.
  EXPECT_TRUE(fs.Stat(*ctx_, "alias").error().Is(ErrDavPermission));

  ASSERT_TRUE(fs.RemoveAll(*ctx_, "out"));
  ASSERT_TRUE(fs.RemoveAll(*ctx_, "secret"));
  EXPECT_EQ(read(base_ + "/outside/secret.txt"), "secret");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(user("out"))));
}

TEST_F(IsolatedFSTest, RemoveAllTakesTreesAndMissingIsSuccess) {
  isolatedFS fs(root_);
  stdfs::create_directories(user("t/a/b"));
  write(user("t/a/b/f"), "f");
  write(user("t/g"), "g");
  stdfs::create_directory_symlink(base_ + "/outside", user("t/a/link"));
  ASSERT_TRUE(fs.RemoveAll(*ctx_, "t"));
  EXPECT_FALSE(stdfs::exists(user("t")));
  EXPECT_TRUE(stdfs::exists(base_ + "/outside/secret.txt"));
  EXPECT_TRUE(fs.RemoveAll(*ctx_, "t"));
  EXPECT_TRUE(fs.RemoveAll(*ctx_, "missing/x"));
}

TEST_F(IsolatedFSTest, MkdirAndRenameRules) {
  isolatedFS fs(root_);
  EXPECT_TRUE(fs.Mkdir(*ctx_, "a/b", 0755).error().Is(ErrDavNotExist));  // parent missing
  ASSERT_TRUE(fs.Mkdir(*ctx_, "a", 0755));
  EXPECT_TRUE(fs.Mkdir(*ctx_, "a", 0755).error().Is(ErrDavExist));
  write(user("one"), "1");
  write(user("two"), "2");
  ASSERT_TRUE(fs.Rename(*ctx_, "one", "two"));
  EXPECT_EQ(read(user("two")), "1");
  ASSERT_TRUE(fs.Rename(*ctx_, "two", "a/three"));
  EXPECT_EQ(read(user("a/three")), "1");
}

TEST_F(IsolatedFSTest, ReaddirSortsAndMarksLinks) {
  isolatedFS fs(root_);
  write(user("b"), "bb");
  stdfs::create_directories(user("a"));
  stdfs::create_symlink(base_ + "/outside/secret.txt", user("c"));
  auto dir = fs.OpenFile(*ctx_, "", O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(dir);
  auto entries = dir->Readdir();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_TRUE((*entries)[0].dir);
  EXPECT_EQ((*entries)[1].size, 2);
  EXPECT_TRUE((*entries)[2].link);
}

TEST_F(IsolatedFSTest, MissingUserFolderAndTreeBytes) {
  isolatedFS fs(root_);
  stdfs::create_directories(user("d/e"));
  write(user("d/e/x"), std::string(100, 'x'));
  write(user("y"), std::string(23, 'y'));
  stdfs::create_symlink(base_ + "/outside/secret.txt", user("z"));
  auto bytes = fs.TreeBytes(*ctx_);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, 123);
  EXPECT_TRUE(fs.FreeBytes(*ctx_));

  auto req = http::testing::NewRequest("GET", "/webdav/");
  http::testing::Recorder rec;
  http::Context fresh(*req, rec);
  fresh.Set(kDavUserKey, std::int64_t{99});
  EXPECT_TRUE(fs.Stat(fresh, "").error().Is(ErrDavNotExist));
  EXPECT_FALSE(stdfs::exists(root_ + "/99"));
  // Nothing is made for a context without a user.
  http::Context anonymous(*req, rec);
  EXPECT_TRUE(fs.Stat(anonymous, "").error().Is(ErrDavNotExist));
}

}  // namespace
}  // namespace orventa::webdav
