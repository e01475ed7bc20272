/*
 * Builds a small tree for user 1 in a fresh temporary folder, archives parts of it with ZipStream
 * over LocalStorage, and checks the result. StringSink keeps the archive in memory and can refuse
 * writes past a byte limit; readBack decodes it with libarchive into a map of entry name to
 * content. One test checks the entries of a whole folder, the other runs a table of failures
 * through Prepare and WriteTo.
 */
#include "internal/archive/zip_stream.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "internal/storage/local.h"

namespace orventa::archive {
namespace {

namespace fsys = std::filesystem;

class StringSink : public Sink {
 public:
  // Fails once more than failAfter bytes were asked for.
  explicit StringSink(std::size_t failAfter = SIZE_MAX) : failAfter_(failAfter) {}
  Status Write(std::string_view data) override {
    // The whole chunk is refused, not cut: with failAfter 50,000, a write that would take the
    // total from 40,000 to 60,000 fails and out stays at 40,000.
    if (out.size() + data.size() > failAfter_) return Fail("client went away");
    out.append(data);
    return Ok();
  }
  std::string out;

 private:
  std::size_t failAfter_;
};

// Entry name to content ("/" for folders), read back with libarchive's
// streaming reader, which walks the local headers and data descriptors.
std::map<std::string, std::string> readBack(const std::string& zip) {
  std::map<std::string, std::string> out;
  struct archive* a = archive_read_new();
  // The streamable reader goes front to back through the local headers, which is how a writer that
  // never seeks lays its entries out.
  archive_read_support_format_zip_streamable(a);
  EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data;
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
    // Folders map to "/" so their entries compare without regard to any data.
    out[archive_entry_pathname(e)] = archive_entry_filetype(e) == AE_IFDIR ? "/" : data;
  }
  archive_read_free(a);
  return out;
}

class ZipStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orventa-zip-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Files live in the folder named 1, the same number every test passes to ZipStream as the
    // user.
    home_ = fsys::path(root_) / "1";
    put("photos/a.jpg", std::string(100'000, 'x'));
    put("photos/trip/b.txt", "bee");
    put("photos/trip/c.txt", "sea");
    fsys::create_directories(home_ / "photos/empty");
    // A link pointing outside the tree; the expected entries below leave it out.
    fsys::create_symlink("/etc/passwd", home_ / "photos/link");
    store_ = std::make_unique<storage::LocalStorage>(root_);
  }
  void TearDown() override { fsys::remove_all(root_); }

  void put(const std::string& rel, const std::string& data) {
    fsys::create_directories((home_ / rel).parent_path());
    std::ofstream(home_ / rel, std::ios::binary) << data;
  }

  std::string root_;
  fsys::path home_;
  std::unique_ptr<storage::LocalStorage> store_;
};

TEST_F(ZipStreamTest, FolderWithoutLinks) {
  ZipStream zip(*store_, 1, Context::Background());
  zip.Add("photos");
  ASSERT_TRUE(zip.Prepare().has_value());
  EXPECT_EQ(zip.ArchiveName(), "photos.zip");
  StringSink sink;
  ASSERT_TRUE(zip.WriteTo(sink).has_value());
  const std::map<std::string, std::string> want = {
      {"photos/", "/"}, {"photos/a.jpg", std::string(100'000, 'x')}, {"photos/empty/", "/"},
      {"photos/trip/", "/"}, {"photos/trip/b.txt", "bee"}, {"photos/trip/c.txt", "sea"}};
  EXPECT_EQ(readBack(sink.out), want);
}

TEST_F(ZipStreamTest, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::size_t maxEntries;
    std::size_t sinkFailsAfter;
    bool prepareFails;
    std::string message;
  };
  // The entry caps bracket this tree's count: Prepare refuses 6 and accepts 7.
  const Case cases[] = {
      {"missing item", {"photos", "nothing"}, 100, SIZE_MAX, true, "file not found"},
      {"too many entries", {"photos"}, 6, SIZE_MAX, true, "too many files for one archive"},
      {"just enough entries", {"photos"}, 7, SIZE_MAX, false, ""},
      {"client gone in the middle", {"photos"}, 100, 50'000, false, "client went away"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ZipStream zip(*store_, 1, Context::Background(), tc.maxEntries);
    for (const auto& p : tc.paths) zip.Add(p);
    auto prepared = zip.Prepare();
    ASSERT_EQ(prepared.has_value(), !tc.prepareFails);
    if (!prepared) {
      EXPECT_EQ(prepared.error().message(), tc.message);
      continue;
    }
    StringSink sink(tc.sinkFailsAfter);
    auto written = zip.WriteTo(sink);
    // An empty message marks a case expected to write the whole archive.
    EXPECT_EQ(written.has_value(), tc.message.empty());
    if (!written) {
      EXPECT_EQ(written.error().message(), tc.message);
    }
  }
}

}  // namespace
}  // namespace orventa::archive
