/*
 * Tests the file-system helpers against a real temporary directory. They cover MkdirAll's modes,
 * path forms and error texts, ReadFull joining short pipe reads, and ErrnoText lower-casing. The
 * fixture sets the umask to 0 so created modes can be compared exactly, and restores it
 * afterwards.
 */
#include "internal/common/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace orventa::fs {
namespace {

class MkdirAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orventa-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // With umask 0 the mode passed to MkdirAll appears unchanged on disk, so 0755 can be checked
    // bit for bit.
    old_umask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::error_code ec;
    // Owner permissions on "locked", which the Failures test leaves at 0555, are given back before
    // the tree is removed; errors are ignored because most tests never create it.
    std::filesystem::permissions(root_ / "locked", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  static mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The type bits are masked off, so only permission and special bits are compared.
    return st.st_mode & 07777;
  }
  std::filesystem::path root_;
  mode_t old_umask_ = 0;
};

TEST_F(MkdirAllTest, CreatesMissingParentsWithTheMode) {
  const auto deep = root_ / "a" / "b" / "c";
  ASSERT_TRUE(MkdirAll(deep.string(), 0755).has_value());
  for (const auto& p : {root_ / "a", root_ / "a" / "b", deep}) {
    EXPECT_TRUE(std::filesystem::is_directory(p)) << p;
    EXPECT_EQ(modeOf(p), 0755u) << p;
  }
  // Existing folders, trailing and doubled slashes are fine.
  EXPECT_TRUE(MkdirAll(deep.string(), 0755).has_value());
  EXPECT_TRUE(MkdirAll(deep.string() + "//", 0755).has_value());
  // The doubled slash goes through MkdirAll's parent trimming: the parent of "x//y/" is "x".
  EXPECT_TRUE(MkdirAll((root_ / "x").string() + "//y/", 0755).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "x" / "y"));
}

TEST_F(MkdirAllTest, RelativePaths) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root_);
  EXPECT_TRUE(MkdirAll("./data/files", 0755).has_value());
  // MkdirAll does no lexical cleaning. The parent "data/.." exists only because the line before
  // made data, and the kernel resolves it.
  EXPECT_TRUE(MkdirAll("data/../other", 0755).has_value());
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "data" / "files"));
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "other"));
}

TEST_F(MkdirAllTest, Failures) {
  const auto file = root_ / "plain";
  std::ofstream(file) << "x";
  auto on_file = MkdirAll(file.string(), 0755);
  ASSERT_FALSE(on_file.has_value());
  EXPECT_EQ(on_file.error().message(), "mkdir " + file.string() + ": not a directory");

  auto below_file = MkdirAll((file / "sub").string(), 0755);
  ASSERT_FALSE(below_file.has_value());
  // The parent step fails, so the error names the plain file, not the requested "plain/sub".
  EXPECT_EQ(below_file.error().message(), "mkdir " + file.string() + ": not a directory");

  if (::geteuid() != 0) {  // root ignores permission bits
    const auto locked = root_ / "locked";
    ASSERT_TRUE(MkdirAll(locked.string(), 0555).has_value());
    auto denied = MkdirAll((locked / "sub").string(), 0755);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().message(), "mkdir " + (locked / "sub").string() + ": permission denied");
  }
}

TEST(ReadFull, JoinsShortReadsAndStopsAtTheEnd) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(WriteAll(p[1], "abc", 3), 0);
  // The rest arrives later, so the first read comes back short.
  std::thread late([w = p[1]] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)WriteAll(w, "defgh", 5);
    ::close(w);
  });
  char buf[16];
  std::size_t got = 99;
  EXPECT_EQ(ReadFull(p[0], buf, 6, got), 0);
  EXPECT_EQ(std::string(buf, got), "abcdef");
  // What is left is "gh", followed by end of file once the writer closes, so got is 2 although 16
  // bytes were asked for.
  EXPECT_EQ(ReadFull(p[0], buf, sizeof buf, got), 0);
  EXPECT_EQ(std::string(buf, got), "gh");
  EXPECT_EQ(ReadFull(p[0], buf, sizeof buf, got), 0);
  EXPECT_EQ(got, 0u);
  late.join();
  ::close(p[0]);
  // A bad descriptor gives the read's errno as the return value, with no retry.
  EXPECT_EQ(ReadFull(-1, buf, 1, got), EBADF);
}

TEST(ErrnoText, LowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(PathError("open", "a/b", EACCES).message(), "open a/b: permission denied");
}

}  // namespace
}  // namespace orventa::fs
