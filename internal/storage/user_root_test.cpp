/*
 * Checks that both resolvers, openat2 and the element walk, give the same answers for the same
 * paths, and that UserRoot's MkdirAll and RemoveAll never reach past a symbolic link. Each fixture
 * builds a fresh tree under the system temp folder, named by the process id, with a user folder u,
 * a sibling outside, and links leading out, leading back inside and pointing at a file; TearDown
 * removes it all.
 */
#include "internal/storage/user_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace orventa::storage {
namespace {

namespace stdfs = std::filesystem;

using OpenFn = FdResult (*)(int, std::string_view, int, mode_t);

// Both ways of resolving must agree: the kernel's and the walk kept for
// kernels without openat2.
class BeneathTest : public ::testing::TestWithParam<OpenFn> {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart, and remove_all clears anything an
    // earlier run with the same id left.
    dir_ = stdfs::temp_directory_path() / ("orventa-beneath-" + std::to_string(::getpid()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ / "u" / "docs" / "deep");
    stdfs::create_directories(dir_ / "outside");
    std::ofstream(dir_ / "u" / "docs" / "a.txt") << "a";
    std::ofstream(dir_ / "outside" / "secret") << "s";
    stdfs::create_directory_symlink(dir_ / "outside", dir_ / "u" / "out");
    // in points back inside the user folder and is still refused, since RESOLVE_NO_SYMLINKS
    // rejects every link, not only those leading out.
    stdfs::create_directory_symlink(dir_ / "u" / "docs", dir_ / "u" / "in");
    stdfs::create_symlink(dir_ / "u" / "docs" / "a.txt", dir_ / "u" / "a.lnk");
    // An O_PATH descriptor, like the one UserRoot::Open holds, is enough for the *at lookups under
    // test.
    root_ = ::open((dir_ / "u").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_, 0);
  }
  void TearDown() override {
    ::close(root_);
    stdfs::remove_all(dir_);
  }

  stdfs::path dir_;
  int root_ = -1;
};

// Each case gives the errno both resolvers must return: ENOTDIR for a file used as a folder, ELOOP
// for any link on the way or at the end (O_PATH included), EXDEV for a dot element leaving the
// folder.
TEST_P(BeneathTest, ResolvesOnlyPlainNamesBelowTheRoot) {
  const OpenFn open = GetParam();
  struct Case {
    const char* rel;
    int flags;
    int err;  // 0: opens
  } cases[] = {
      {"", O_RDONLY | O_DIRECTORY, 0},
      {"docs/a.txt", O_RDONLY, 0},
      {"docs/deep", O_PATH | O_DIRECTORY, 0},
      {"docs/missing", O_RDONLY, ENOENT},
      {"docs/a.txt/x", O_RDONLY, ENOTDIR},
      {"out/secret", O_RDONLY, ELOOP},
      {"out", O_PATH, ELOOP},
      {"out", O_RDONLY | O_DIRECTORY, ELOOP},
      {"in/a.txt", O_RDONLY, ELOOP},
      {"a.lnk", O_RDONLY, ELOOP},
      {"a.lnk", O_PATH, ELOOP},
      {"../outside/secret", O_RDONLY, EXDEV},
      {"docs/../../outside", O_PATH, EXDEV},
  };
  for (const Case& c : cases) {
    auto fd = open(root_, c.rel, c.flags, 0);
    if (c.err == 0) {
      EXPECT_TRUE(fd.has_value()) << c.rel << ": " << (fd ? 0 : fd.error());
    } else {
      // ASSERT ends the test here, so error() is never read from a result that holds a descriptor.
      ASSERT_FALSE(fd.has_value()) << c.rel;
      EXPECT_EQ(fd.error(), c.err) << c.rel;
    }
  }
}

TEST_P(BeneathTest, CreatesOnlyBelowTheRoot) {
  const OpenFn open = GetParam();
  // O_EXCL makes the first create prove the file is new under docs.
  auto made = open(root_, "docs/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(stdfs::exists(dir_ / "u" / "docs" / "new.txt"));
  auto out = open(root_, "out/new.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_FALSE(out.has_value());
  // IsConfinementError is checked rather than one errno, and the outside folder is checked to show
  // nothing was created there.
  EXPECT_TRUE(IsConfinementError(out.error()));
  EXPECT_FALSE(stdfs::exists(dir_ / "outside" / "new.txt"));
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, BeneathTest, ::testing::Values(&OpenBeneath, &OpenBeneathByWalk));

class UserRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("orventa-userroot-" + std::to_string(::getpid()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ / "u");
    stdfs::create_directories(dir_ / "outside" / "keep");
    std::ofstream(dir_ / "outside" / "keep" / "f") << "f";
    stdfs::create_directory_symlink(dir_ / "outside", dir_ / "u" / "out");
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  stdfs::path dir_;
};

TEST_F(UserRootTest, MkdirAllAndRemoveAllStayInside) {
  auto root = UserRoot::Open((dir_ / "u").string());
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->MkdirAll("a/b/c", 0755).has_value());
  // A second MkdirAll of the same path succeeds, because existing folders are reopened, not
  // recreated.
  EXPECT_TRUE(root->MkdirAll("a/b/c", 0755).has_value());
  EXPECT_TRUE(stdfs::is_directory(dir_ / "u" / "a" / "b" / "c"));

  auto through = root->MkdirAll("out/made", 0755);
  ASSERT_FALSE(through.has_value());
  EXPECT_TRUE(IsConfinementError(through.error()));
  EXPECT_FALSE(stdfs::exists(dir_ / "outside" / "made"));

  std::ofstream(dir_ / "u" / "file") << "x";
  auto onFile = root->MkdirAll("file/sub", 0755);
  ASSERT_FALSE(onFile.has_value());
  EXPECT_EQ(onFile.error(), ENOTDIR);

  // Through a link nothing is removed; the link itself goes.
  EXPECT_NE(root->RemoveAll("out/keep"), 0);
  EXPECT_TRUE(stdfs::exists(dir_ / "outside" / "keep" / "f"));
  EXPECT_EQ(root->RemoveAll("out"), 0);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_ / "u" / "out")));
  EXPECT_TRUE(stdfs::exists(dir_ / "outside" / "keep" / "f"));

  EXPECT_EQ(root->RemoveAll("a"), 0);
  EXPECT_FALSE(stdfs::exists(dir_ / "u" / "a"));
  // A missing parent (ENOENT) and a file standing as parent (ENOTDIR) both count as nothing to
  // remove.
  EXPECT_EQ(root->RemoveAll("missing/x"), 0);
  EXPECT_EQ(root->RemoveAll("file/x"), 0);
  EXPECT_EQ(root->RemoveAll(""), EINVAL);
}

}  // namespace
}  // namespace orventa::storage
