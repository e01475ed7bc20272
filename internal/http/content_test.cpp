/*
 * Tests ServeContent through a recording writer. Serve builds a request with the given header
 * fields, wraps a string in a MemorySource, and returns the Recorder, which holds the status,
 * headers, body and whether the connection was aborted. The cases cover whole and ranged answers,
 * the limits on range count and total, the multipart layout, HEAD, each conditional header and
 * their order, and media types. They also cover header cleanup on errors, a read failure mid-body,
 * the descriptor path through a temporary file, ServeFile on real paths, and ContentDisposition
 * forms.
 */
#include "internal/http/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/http_date.h"
#include "internal/http/testing.h"

namespace orventa::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// 1000 bytes where every byte tells its offset modulo 251.
std::string Thousand() {
  std::string s(1000, '\0');
  // A misplaced slice shows up in a comparison unless its offset is off by a multiple of 251.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

constexpr std::int64_t kModTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

testing::Recorder Serve(const std::string& method, Fields fields, std::string_view content,
                        std::string_view name = "movie.mp4", std::int64_t modtime = kModTime) {
  // The default name "movie.mp4" is why the cases expect video/mp4.
  auto req = testing::NewRequest(method, "/x", "", std::move(fields));
  testing::Recorder rec;
  MemorySource src(content);
  ServeContent(*req, rec, name, modtime, src);
  return rec;
}

TEST(ServeContentTest, WholeContent) {
  const std::string data = Thousand();
  auto rec = Serve("GET", {}, data);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body, data);
  EXPECT_EQ(rec.HeaderValue("Content-Length"), "1000");
  EXPECT_EQ(rec.HeaderValue("Content-Type"), "video/mp4");
  EXPECT_EQ(rec.HeaderValue("Accept-Ranges"), "bytes");
  EXPECT_EQ(rec.HeaderValue("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  // ServeContent never produces an entity tag, and a 200 carries no Content-Range.
  EXPECT_FALSE(rec.headers.Has("ETag"));
  EXPECT_FALSE(rec.headers.Has("Content-Range"));
}

TEST(ServeContentTest, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;  // empty: no header
    std::size_t from = 0;       // expected body: data.substr(from, len)
    std::size_t len = 0;
  };
  const Case cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
      {"bytes=500-", 206, "bytes 500-999/1000", 500, 500},
      {"bytes=-500", 206, "bytes 500-999/1000", 500, 500},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
      {"bytes= 10 - 19 ", 206, "bytes 10-19/1000", 10, 10},
      {"bytes=2000-,5-9", 206, "bytes 5-9/1000", 5, 5},  // the unsatisfiable one is dropped
      {"bytes=,", 200, "", 0, 1000},
      {"bytes=0-999,0-999", 200, "", 0, 1000},          // more than the whole: sent once
      {"bytes=0-599,500-999", 200, "", 0, 1000},
  };
  const std::string data = Thousand();
  for (const auto& c : cases) {
    auto rec = Serve("GET", {{"Range", c.range}}, data);
    EXPECT_EQ(rec.status, c.status) << c.range;
    EXPECT_EQ(rec.HeaderValue("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(rec.body, data.substr(c.from, c.len)) << c.range;
    // For the 200 cases len is 1000, so this also checks the full Content-Length.
    EXPECT_EQ(rec.HeaderValue("Content-Length"), std::to_string(c.len)) << c.range;
    // A single range keeps the content's own type; only multipart replaces it.
    EXPECT_EQ(rec.HeaderValue("Content-Type"), "video/mp4") << c.range;
  }
}

TEST(ServeContentTest, UnsatisfiableAndMalformedRanges) {
  struct Case {
    std::string range;
    std::string content_range;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=2000-", "bytes */1000", "invalid range: failed to overlap\n"},
      {"bytes=1000-1000", "bytes */1000", "invalid range: failed to overlap\n"},
      {"bytes=-0", "bytes */1000", "invalid range: failed to overlap\n"},
      {"bytes=abc", "", "invalid range\n"},
      {"bytes=5", "", "invalid range\n"},
      {"bytes=9-5", "", "invalid range\n"},
      {"bytes=--5", "", "invalid range\n"},
      {"bytes=+1-5", "", "invalid range\n"},
      {"bytes=0-99999999999999999999", "", "invalid range\n"},
      {"items=0-5", "", "invalid range\n"},
  };
  const std::string data = Thousand();
  for (const auto& c : cases) {
    auto rec = Serve("GET", {{"Range", c.range}}, data);
    EXPECT_EQ(rec.status, 416) << c.range;
    EXPECT_EQ(rec.HeaderValue("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(rec.body, c.body) << c.range;
    EXPECT_EQ(rec.HeaderValue("Content-Type"), "text/plain; charset=utf-8") << c.range;
    // ServeError removes the Last-Modified that ServeContent set earlier.
    EXPECT_FALSE(rec.headers.Has("Last-Modified")) << c.range;
  }
}

TEST(ServeContentTest, RangeOnEmptyContentAnswersWhole) {
  // "bytes=-10" and "bytes=-1,-2" were found by the fuzzer: they were
  // answered 206 "bytes 0-18446744073709551615/0".
  for (const char* range : {"bytes=0-", "bytes=-10", "bytes=-0", "bytes=-1,-2", "bytes=0-0,-5"}) {
    auto rec = Serve("GET", {{"Range", range}}, "");
    EXPECT_EQ(rec.status, 200) << range;
    EXPECT_EQ(rec.HeaderValue("Content-Length"), "0") << range;
    EXPECT_FALSE(rec.headers.Has("Content-Range")) << range;
    EXPECT_EQ(rec.body, "") << range;
  }
}

TEST(ServeContentTest, MultipleRanges) {
  const std::string data = Thousand();
  // "-3" on 1000 bytes selects 997-999, the third part below.
  auto rec = Serve("GET", {{"Range", "bytes=0-9, 500-504,-3"}}, data, "clip.webm");
  ASSERT_EQ(rec.status, 206);
  const std::string ctype = rec.HeaderValue("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(ctype.starts_with(prefix)) << ctype;
  const std::string boundary = ctype.substr(prefix.size());
  // 30 random bytes in hex.
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_FALSE(rec.headers.Has("Content-Range"));
  // Compares the precomputed length with the bytes actually written.
  EXPECT_EQ(rec.HeaderValue("Content-Length"), std::to_string(rec.body.size()));

  // Only the first delimiter lacks a leading CRLF, and the closing one ends with two dashes.
  const std::string want = "--" + boundary + "\r\n" +
                           "Content-Range: bytes 0-9/1000\r\nContent-Type: video/webm\r\n\r\n" + data.substr(0, 10) +
                           "\r\n--" + boundary + "\r\n" +
                           "Content-Range: bytes 500-504/1000\r\nContent-Type: video/webm\r\n\r\n" +
                           data.substr(500, 5) + "\r\n--" + boundary + "\r\n" +
                           "Content-Range: bytes 997-999/1000\r\nContent-Type: video/webm\r\n\r\n" +
                           data.substr(997, 3) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(rec.body, want);
}

TEST(ServeContentTest, ManyRangesAnswerTheWholeContent) {
  // "n ranges": 0-0, 2-2, 4-4, ... ; "n same": the range 0-0 n times.
  auto spread = [](int n) {
    std::string s = "bytes=";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    return s;
  };
  auto same = [](int n) {
    std::string s = "bytes=0-0";
    for (int i = 1; i < n; ++i) s += ",0-0";
    return s;
  };
  struct Case {
    std::string name;
    std::string range;
    int status;
    int parts;  // multipart parts expected with 206
  };
  const Case cases[] = {
      {"16 ranges", spread(16), 206, 16},
      {"17 ranges", spread(17), 200, 0},
      {"1000 times the same byte", same(1000), 200, 0},
      {"16 times the same byte", same(16), 206, 16},
      {"a few ranges", spread(3), 206, 3},
  };
  const std::string data = Thousand();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Serve("GET", {{"Range", c.range}}, data);
    EXPECT_EQ(rec.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(rec.body, data);
      EXPECT_EQ(rec.HeaderValue("Content-Type"), "video/mp4");
      continue;
    }
    std::size_t parts = 0;
    // The header Content-Range is absent in multipart answers, so each match in the body is a part
    // head.
    for (std::size_t at = rec.body.find("Content-Range: "); at != std::string::npos;
         at = rec.body.find("Content-Range: ", at + 1)) {
      ++parts;
    }
    EXPECT_EQ(parts, static_cast<std::size_t>(c.parts));
  }
  // Past the count the header is still read to its end: a malformed range
  // there is refused as before.
  auto bad = Serve("GET", {{"Range", spread(20) + ",x-y"}}, data);
  EXPECT_EQ(bad.status, 416);
}

TEST(ServeContentTest, HeadSendsHeadersOnly) {
  const std::string data = Thousand();
  auto rec = Serve("HEAD", {}, data);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.HeaderValue("Content-Length"), "1000");
  EXPECT_EQ(rec.HeaderValue("Content-Type"), "video/mp4");
  EXPECT_EQ(rec.body, "");

  auto ranged = Serve("HEAD", {{"Range", "bytes=0-99"}}, data);
  EXPECT_EQ(ranged.status, 206);
  // The length reflects the range, not the whole content.
  EXPECT_EQ(ranged.HeaderValue("Content-Length"), "100");
  EXPECT_EQ(ranged.body, "");
}

TEST(ServeContentTest, Conditionals) {
  const std::string same = FormatHTTPDate(kModTime);
  const std::string later = FormatHTTPDate(kModTime + 1);
  const std::string earlier = FormatHTTPDate(kModTime - 1);
  struct Case {
    std::string name;
    std::string method;
    Fields fields;
    int status;
    std::size_t body_len;
  };
  const Case cases[] = {
      {"modified since: same second", "GET", {{"If-Modified-Since", same}}, 304, 0},
      {"modified since: later", "GET", {{"If-Modified-Since", later}}, 304, 0},
      {"modified since: earlier", "GET", {{"If-Modified-Since", earlier}}, 200, 1000},
      {"modified since: HEAD", "HEAD", {{"If-Modified-Since", same}}, 304, 0},
      {"modified since: POST ignores it", "POST", {{"If-Modified-Since", same}}, 200, 1000},
      {"modified since: bad date ignored", "GET", {{"If-Modified-Since", "yesterday"}}, 200, 1000},
      {"modified since: RFC 850 form", "GET", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, 304, 0},
      {"modified since: asctime form", "GET", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, 304, 0},
      {"unmodified since: earlier", "GET", {{"If-Unmodified-Since", earlier}}, 412, 0},
      {"unmodified since: same", "GET", {{"If-Unmodified-Since", same}}, 200, 1000},
      {"unmodified since wins over modified since", "GET",
       {{"If-Unmodified-Since", earlier}, {"If-Modified-Since", same}}, 412, 0},
      {"if-match any", "GET", {{"If-Match", "*"}}, 200, 1000},
      {"if-match a tag we never sent", "GET", {{"If-Match", "\"abc\""}}, 412, 0},
      {"if-none-match any", "GET", {{"If-None-Match", "*"}}, 304, 0},
      {"if-none-match any on PUT", "PUT", {{"If-None-Match", "*"}}, 412, 0},
      {"if-none-match other tag", "GET", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", same}}, 200, 1000},
      {"if-range same date", "GET", {{"Range", "bytes=0-99"}, {"If-Range", same}}, 206, 100},
      {"if-range other date", "GET", {{"Range", "bytes=0-99"}, {"If-Range", earlier}}, 200, 1000},
      {"if-range entity tag", "GET", {{"Range", "bytes=0-99"}, {"If-Range", "\"abc\""}}, 200, 1000},
      {"if-range garbage", "GET", {{"Range", "bytes=0-99"}, {"If-Range", "whenever"}}, 200, 1000},
  };
  const std::string data = Thousand();
  for (const auto& c : cases) {
    auto rec = Serve(c.method, c.fields, data);
    EXPECT_EQ(rec.status, c.status) << c.name;
    EXPECT_EQ(rec.body.size(), c.body_len) << c.name;
    if (c.status == 304) {
      EXPECT_FALSE(rec.headers.Has("Content-Type")) << c.name;
      EXPECT_FALSE(rec.headers.Has("Content-Length")) << c.name;
      // With no ETag set, the 304 keeps Last-Modified.
      EXPECT_EQ(rec.HeaderValue("Last-Modified"), same) << c.name;
    }
  }
}

TEST(ServeContentTest, UnknownModificationTime) {
  const std::string data = Thousand();
  // The If-Unmodified-Since date lies before kModTime, so it would give 412 with a known time;
  // with time 0 both date conditions are skipped.
  auto rec = Serve("GET", {{"If-Modified-Since", FormatHTTPDate(kModTime)}, {"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:01 GMT"}}, data,
                   "a.mp4", 0);
  EXPECT_EQ(rec.status, 200);
  EXPECT_FALSE(rec.headers.Has("Last-Modified"));

  // An If-Range date never matches an unknown time, so the Range is dropped.
  auto ranged = Serve("GET", {{"Range", "bytes=0-9"}, {"If-Range", FormatHTTPDate(kModTime)}}, data, "a.mp4", 0);
  EXPECT_EQ(ranged.status, 200);
}

TEST(ServeContentTest, MediaType) {
  struct Case {
    std::string name;
    std::string preset;  // Content-Type set by the caller, if any
    std::string want;
  };
  const Case cases[] = {
      {"photo 1.jpg", "", "image/jpeg"},
      {"PHOTO.JPG", "", "image/jpeg"},
      {"README", "", "application/octet-stream"},
      {"data.orventa-unknown-ext", "", "application/octet-stream"},
      {"index.html", "", "text/html; charset=utf-8"},
      {"movie.mov", "", "video/quicktime"},
      {"photo.jpg", "image/x-custom", "image/x-custom"},
  };
  for (const auto& c : cases) {
    auto req = testing::NewRequest("GET", "/x");
    testing::Recorder rec;
    if (!c.preset.empty()) rec.Header().Set("Content-Type", c.preset);
    // The body resembles other formats, so the type can only have come from the name.
    MemorySource src("%PDF-1.4 <html> not sniffed");
    ServeContent(*req, rec, c.name, kModTime, src);
    EXPECT_EQ(rec.HeaderValue("Content-Type"), c.want) << c.name;
  }
}

TEST(ServeContentTest, ErrorsDropContentHeaders) {
  // "bytes=5000-" on 4 bytes cannot overlap, which gives 416.
  auto req = testing::NewRequest("GET", "/x", "", {{"Range", "bytes=5000-"}});
  testing::Recorder rec;
  rec.Header().Set("Cache-Control", "private, max-age=86400");
  rec.Header().Set("Content-Disposition", "inline; filename=a.jpg");
  MemorySource src("tiny");
  ServeContent(*req, rec, "a.jpg", kModTime, src);
  EXPECT_EQ(rec.status, 416);
  EXPECT_FALSE(rec.headers.Has("Cache-Control"));
  EXPECT_FALSE(rec.headers.Has("Last-Modified"));
  EXPECT_EQ(rec.HeaderValue("X-Content-Type-Options"), "nosniff");
  // Content-Disposition is not among the headers ServeError removes.
  EXPECT_EQ(rec.HeaderValue("Content-Disposition"), "inline; filename=a.jpg");
}

// A source that fails after its first block, as a disk error would.
class FailingSource final : public ContentSource {
 public:
  // Larger than one 64 KiB block, so the read at offset 0 succeeds and the next one fails.
  std::uint64_t Size() const override { return 200000; }
  Result<std::size_t> ReadAt(std::uint64_t offset, char* buf, std::size_t n) override {
    if (offset > 0) return Fail("read: input/output error");
    std::fill_n(buf, n, 'x');
    return n;
  }
};

TEST(ServeContentTest, ReadFailureDropsTheConnection) {
  auto req = testing::NewRequest("GET", "/x");
  testing::Recorder rec;
  FailingSource src;
  ServeContent(*req, rec, "big.bin", kModTime, src);
  // Status and Content-Length were written before the failure and stay as they were.
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.HeaderValue("Content-Length"), "200000");
  EXPECT_LT(rec.body.size(), 200000u);
  // The short body leads to an aborted connection rather than a normal finish.
  EXPECT_TRUE(rec.aborted);
}

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char tmpl[] = "/tmp/orventa-content-XXXXXX";
    // mkstemp fills in the XXXXXX part of tmpl and opens the file, which the object keeps open for
    // FdSource, since FdSource does not own it.
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

TEST(ServeContentTest, FileDescriptorSource) {
  const std::string data = Thousand();
  TempFile f(data);
  for (const auto& [range, want] : std::vector<std::pair<std::string, std::string>>{
           {"", data}, {"bytes=100-199", data.substr(100, 100)}, {"bytes=-1", data.substr(999)}}) {
    // No Range field at all for the empty case, so the whole content is expected.
    auto req = testing::NewRequest("GET", "/x", "", range.empty() ? Fields{} : Fields{{"Range", range}});
    testing::Recorder rec;
    FdSource src(f.fd(), data.size());
    ServeContent(*req, rec, "a.bin", kModTime, src);
    EXPECT_EQ(rec.body, want) << range;
  }
  char buf[4];
  FdSource src(f.fd(), data.size());
  // A read of 4 bytes at offset 998 of a 1000-byte file stops at the end and returns 2.
  auto n = src.ReadAt(998, buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
}

TEST(ServeFileTest, ServesAFileByItsName) {
  const std::string dir = ::testing::TempDir() + "orventa-servefile";
  ::mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/thumb.jpg";
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "JPEGDATA", 8), 8);
    ::close(fd);
  }
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  auto req = testing::NewRequest("GET", "/x");
  testing::Recorder rec;
  ServeFile(*req, rec, path);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body, "JPEGDATA");
  EXPECT_EQ(rec.HeaderValue("Content-Type"), "image/jpeg");
  // Last-Modified follows the file's modification time in whole seconds.
  EXPECT_EQ(rec.HeaderValue("Last-Modified"), FormatHTTPDate(st.st_mtim.tv_sec));

  testing::Recorder missing;
  missing.Header().Set("Cache-Control", "private, max-age=86400");
  ServeFile(*req, missing, dir + "/gone.jpg");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.HeaderValue("Content-Type"), "text/plain; charset=utf-8");

  testing::Recorder folder;
  // The directory exists but is not a regular file, which also answers 404.
  ServeFile(*req, folder, dir);
  EXPECT_EQ(folder.status, 404);

  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

TEST(ContentDispositionTest, Forms) {
  struct Case {
    std::string disposition;
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"attachment", "report.pdf", "attachment; filename=report.pdf"},
      {"inline", "a*b'c%d~.txt", "inline; filename=a*b'c%d~.txt"},
      {"attachment", "photo 1.jpg", "attachment; filename=\"photo 1.jpg\""},
      {"attachment", "a\"b\\c.txt", "attachment; filename=\"a\\\"b\\\\c.txt\""},
      {"attachment", "x(1);y=2.txt", "attachment; filename=\"x(1);y=2.txt\""},
      {"attachment", "tab\there", "attachment; filename=\"tab\there\""},
      {"inline", "\xe7\xac\x94\xe8\xae\xb0.md", "inline; filename*=utf-8''%E7%AC%94%E8%AE%B0.md"},
      {"attachment", "caf\xc3\xa9 menu*1.txt", "attachment; filename*=utf-8''caf%C3%A9%20menu%2A1.txt"},
      {"attachment", "new\nline", "attachment; filename*=utf-8''new%0Aline"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContentDisposition(c.disposition, c.name), c.want) << c.name;
  }
}

}  // namespace
}  // namespace orventa::http
