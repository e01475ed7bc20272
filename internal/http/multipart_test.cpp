/*
 * Tests the streaming multipart reader, whole-form parsing into memory and temporary files, and
 * StreamedForm. PiecewiseBody, CutBody and FailingBody control how the body arrives, so delimiters
 * land across refills and read edges or the read fails outright. Body, Disp and FileDisp build
 * request bodies. ReadAll, NextAll, ReadWhole and Drain pull the content back out through
 * Part::Read, Part::Next, FormFile::Open and StreamedForm::Read. TempDir gives the form tests a
 * private folder, and its entry count shows whether any temporary file was left with a name.
 */
#include "internal/http/multipart.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/testing.h"

namespace orventa::http {
namespace {

// Hands out the body in pieces of a fixed size, to move delimiters across
// buffer refills.
class PiecewiseBody final : public BodyReader {
 public:
  // piece caps every read, so a piece of 1 hands out one byte per call and the reader must refill
  // for each byte of a delimiter.
  PiecewiseBody(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // The third bound makes a read at the end return 0, which BodyReader callers take as end of
    // body; a piece larger than the data delivers it all in one read.
    const std::size_t k = std::min({n, piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Fails every read, including the first, so NextPart fails before any boundary is seen.
class FailingBody final : public BodyReader {
 public:
  Result<std::size_t> Read(char*, std::size_t) override { return Fail("read: connection reset by peer"); }
};

struct ReadPartResult {
  std::string name;
  std::string file_name;
  std::string body;
};

// Every part with its whole body, or the first error.
Result<std::vector<ReadPartResult>> ReadAll(MultipartReader& r) {
  std::vector<ReadPartResult> out;
  for (;;) {
    auto p = r.NextPart();
    if (!p) return std::unexpected(p.error());
    // An empty optional means the closing boundary was reached; the parts collected so far are the
    // result.
    if (!*p) return out;
    ReadPartResult res{(*p)->FormName(), (*p)->FileName(), {}};
    // A 5-byte buffer splits even short parts over several Read calls.
    char buf[5];
    for (;;) {
      auto n = (*p)->Read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      res.body.append(buf, *n);
    }
    out.push_back(std::move(res));
  }
}

// Each part is "--" b, nl, its header lines, a blank line, the content and nl. That nl belongs to
// the next delimiter, not to the content, which is why contents come back without it. With nl "\n"
// the whole framing uses bare line feeds.
std::string Body(const std::string& b, const std::vector<std::pair<std::string, std::string>>& parts,
                 const std::string& nl = "\r\n") {
  std::string s;
  for (const auto& [head, content] : parts) s += "--" + b + nl + head + nl + nl + content + nl;
  s += "--" + b + "--" + nl;
  return s;
}

std::string Disp(const std::string& name) { return "Content-Disposition: form-data; name=\"" + name + "\""; }
std::string FileDisp(const std::string& name, const std::string& file) {
  // Adds a second header line, so file parts carry a Content-Type that tests can read back from
  // FormFile::Header.
  return Disp(name) + "; filename=\"" + file + "\"\r\nContent-Type: application/octet-stream";
}

TEST(MultipartReaderTest, PartsSurviveAnyReadSize) {
  const std::string b = "xYz123";
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> contents;
  };
  // The cases cover content with near-boundaries: "--xYz12" is too short, "--xYz123X" has a
  // trailing character, and one "--xYz123" lacks a preceding line break. They also cover text
  // before the first and after the last delimiter, spaces and tabs after a delimiter, bare line
  // feeds, a closing delimiter without a line break, and a body with only the closing delimiter.
  const Case cases[] = {
      {"plain", Body(b, {{Disp("a"), "hello"}, {FileDisp("f", "x.bin"), "bytes"}}), {"hello", "bytes"}},
      {"empty part", Body(b, {{Disp("a"), ""}, {Disp("b"), "x"}}), {"", "x"}},
      {"boundary-like content", Body(b, {{Disp("a"), "\r\n--xYz12\r\n--xYz123X--xYz123\r\n-"}}),
       {"\r\n--xYz12\r\n--xYz123X--xYz123\r\n-"}},
      {"content ending in line breaks", Body(b, {{Disp("a"), "line\r\n\r\n"}}), {"line\r\n\r\n"}},
      {"preamble and epilogue", "preamble line\r\n\r\n" + Body(b, {{Disp("a"), "v"}}) + "epilogue\r\n", {"v"}},
      {"white space after delimiters", "--" + b + " \t\r\n" + Disp("a") + "\r\n\r\nv\r\n--" + b + "-- \r\n", {"v"}},
      {"bare line feeds", Body(b, {{Disp("a"), "one"}, {Disp("b"), "two\nlines"}}, "\n"), {"one", "two\nlines"}},
      {"final boundary without line break", "--" + b + "\r\n" + Disp("a") + "\r\n\r\nv\r\n--" + b + "--", {"v"}},
      {"no parts", "--" + b + "--\r\n", {}},
  };
  for (const auto& c : cases) {
    // Pieces of 1, 3 and 7 bytes cut delimiters at every offset, and 1 MiB hands out each body in
    // one read.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1} << 20}) {
      PiecewiseBody src(c.body, piece);
      MultipartReader r(src, b);
      auto parts = ReadAll(r);
      ASSERT_TRUE(parts) << c.name << " piece " << piece << ": " << parts.error().message();
      ASSERT_EQ(parts->size(), c.contents.size()) << c.name << " piece " << piece;
      for (std::size_t i = 0; i < c.contents.size(); ++i) {
        EXPECT_EQ((*parts)[i].body, c.contents[i]) << c.name << " piece " << piece << " part " << i;
      }
    }
  }
}

TEST(MultipartReaderTest, LargePartAcrossManyRefills) {
  std::string big(300000, '\0');
  // "ab\r\n-" has five characters, so i % 5 cycles through them all and fills the content with
  // line breaks and dashes that could begin a delimiter.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>("ab\r\n-"[i % 5]);
  // 4099 bytes per piece do not divide 300000, so refill edges drift through the content.
  PiecewiseBody src(Body("bnd", {{FileDisp("file", "big.bin"), big}, {Disp("path"), "docs"}}), 4099);
  MultipartReader r(src, "bnd");
  auto parts = ReadAll(r);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].body, big);
  EXPECT_EQ((*parts)[1].body, "docs");
}

// Hands out the body in two reads cut at a given offset.
class CutBody final : public BodyReader {
 public:
  // Used to put a single read edge at each offset in turn.
  CutBody(std::string data, std::size_t cut) : data_(std::move(data)), cut_(cut) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // While pos_ is before cut_, a read stops at cut_. No read crosses the cut, and the second
    // read starts right at it.
    const std::size_t stop = pos_ < cut_ ? cut_ : data_.size();
    const std::size_t k = std::min(n, stop - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t cut_;
  std::size_t pos_ = 0;
};

// Every part's body through Part::Next, in views of at most max bytes.
Result<std::vector<std::string>> NextAll(MultipartReader& r, std::size_t max) {
  std::vector<std::string> out;
  for (;;) {
    auto p = r.NextPart();
    if (!p) return std::unexpected(p.error());
    if (!*p) return out;
    std::string body;
    for (;;) {
      // Next returns a view into the reader's buffer, so it is appended at once, before the next
      // call invalidates it.
      auto bytes = (*p)->Next(max);
      if (!bytes) return std::unexpected(bytes.error());
      if (bytes->empty()) break;
      EXPECT_LE(bytes->size(), max);
      body.append(*bytes);
    }
    out.push_back(std::move(body));
  }
}

TEST(MultipartReaderTest, DelimiterCutAcrossReadsAtEveryByte) {
  // Content that looks like the start of a delimiter right before the
  // real one, so a cut anywhere in either tests the resumed scan.
  const std::string b = "cutBoundary";
  // The content ends in "\r\n--cutBound", a prefix of the real delimiter "\r\n--cutBoundary". A
  // scan cut there must not take it for the delimiter, nor skip the real one that follows.
  const std::string content = "data\r\n--cutBound";
  const std::string first_head = "--" + b + "\r\n" + Disp("a") + "\r\n\r\n";
  const std::string body = Body(b, {{Disp("a"), content}, {Disp("b"), "second"}});
  // The real delimiter starts right after the content. first_head is 15 + 40 + 4 = 59 bytes and
  // the content 16, so delim_at is 75.
  const std::size_t delim_at = first_head.size() + content.size();
  // Covers "\r\n--", the boundary and the trailing "\r\n": 4 + 11 + 2 = 17 bytes. The cut loop
  // then runs from 59 through 92, from the content's start to just past the delimiter line.
  const std::size_t delim_len = std::string("\r\n--").size() + b.size() + 2;
  for (std::size_t cut = first_head.size(); cut <= delim_at + delim_len; ++cut) {
    // A max of 1 returns the content byte by byte; 1 MiB lets a single view hold everything that
    // is ready.
    for (std::size_t max : {std::size_t{1}, std::size_t{4}, std::size_t{1} << 20}) {
      CutBody src(body, cut);
      MultipartReader r(src, b);
      auto parts = NextAll(r, max);
      ASSERT_TRUE(parts) << "cut " << cut << ": " << parts.error().message();
      ASSERT_EQ(parts->size(), 2u) << "cut " << cut;
      EXPECT_EQ((*parts)[0], content) << "cut " << cut << " max " << max;
      EXPECT_EQ((*parts)[1], "second") << "cut " << cut << " max " << max;
    }
  }
}

TEST(MultipartReaderTest, DelimiterAtTheEdgeOfAFullBuffer) {
  // Parts sized so that the delimiter lands on the reader's buffer edge
  // (one mebibyte) in each of its positions, read in large steps.
  const std::string b = "edge";
  std::string pattern;
  // "\r\n-e" has four characters. Index 4 picks the string's terminating zero byte, so every fifth
  // byte of the pattern is zero.
  for (std::size_t i = 0; i < 4096; ++i) pattern.push_back(static_cast<char>("\r\n-e"[i % 5]));
  for (std::size_t extra : {0, 1, 5, 8, 9, 10, 11, 200}) {
    std::string content;
    // The file head is 110 bytes, so the content ends at body offset 2^20 - 10 + extra. With extra
    // 0 the 10-byte delimiter line ends exactly at the mebibyte; with extra 10 it starts there.
    const std::size_t size = (std::size_t{1} << 20) - 120 + extra;
    while (content.size() < size) content += pattern;
    content.resize(size);
    const std::string body = Body(b, {{FileDisp("f", "f.bin"), content}, {Disp("path"), "docs"}});
    for (std::size_t piece : {std::size_t{65536}, std::size_t{4099}, std::size_t{1} << 21}) {
      PiecewiseBody src(body, piece);
      MultipartReader r(src, b);
      auto parts = NextAll(r, std::size_t{1} << 20);
      ASSERT_TRUE(parts) << "extra " << extra << ": " << parts.error().message();
      ASSERT_EQ(parts->size(), 2u) << "extra " << extra;
      // EXPECT_TRUE with == keeps a failing comparison from printing a megabyte of content.
      EXPECT_TRUE((*parts)[0] == content) << "extra " << extra << " piece " << piece;
      EXPECT_EQ((*parts)[1], "docs") << "extra " << extra << " piece " << piece;
    }
  }
}

TEST(MultipartReaderTest, LargeReadsTakeTheBodyStraightIntoTheCallersMemory) {
  // Reads of 64 KiB and more skip the reader's buffer when it is empty, so
  // the body's own read edges fall inside the caller's memory. The body
  // comes in pieces of P bytes and is read in steps of a mebibyte or more:
  // once the first 512 KiB have gone through the buffer, every read ends on
  // a piece edge, and after a read that left bytes in the buffer, once the
  // buffer has passed on 512 KiB again. The real delimiter is cut on an
  // edge after each of its bytes, and content that looks like a whole
  // delimiter until the next read ("\r\n--edge" then "-x") ends on an
  // edge well before.
  const std::string b = "edge";
  const std::string head = "--" + b + "\r\n" + FileDisp("f", "f.bin") + "\r\n\r\n";
  const std::string lookalike = "\r\n--" + b;
  for (std::size_t piece : {std::size_t{65536}, std::size_t{100003}}) {
    for (std::size_t cut = 1; cut <= lookalike.size() + 2; ++cut) {
      // head plus content comes to 24 * piece - cut bytes, so the 10-byte delimiter line
      // "\r\n--edge\r\n" has exactly cut bytes before the 24th piece edge. For example, with piece
      // 65536 and cut 3 the edge falls after "\r\n-". Cuts 1 through 10 place an edge after each
      // of its bytes.
      const std::size_t size = 24 * piece - cut - head.size();
      std::string content(size, '\0');
      // Byte values cycle through 0 to 250 and include no long runs, so a wrongly joined or
      // dropped stretch shows up in the comparison.
      for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 % 251);
      // The content offset 11 * piece - 8 - head.size() is body offset 11 * piece - 8. The 8-byte
      // lookalike therefore ends exactly on the 11th piece edge, and "-x" arrives in the next read
      // to show it is not a delimiter.
      content.replace(11 * piece - lookalike.size() - head.size(), lookalike.size() + 2, lookalike + "-x");
      const std::string body = Body(b, {{FileDisp("f", "f.bin"), content}, {Disp("path"), "docs"}});
      for (std::size_t step : {std::size_t{1} << 20, std::size_t{1} << 21}) {
        PiecewiseBody src(body, piece);
        MultipartReader r(src, b);
        auto part = r.NextPart();
        ASSERT_TRUE(part && *part);
        std::string got;
        // Steps of 1 and 2 MiB are at least the 64 KiB that allows the direct path, so the body is
        // read straight into buf whenever the reader holds nothing ahead.
        std::string buf(step, '\0');
        for (;;) {
          auto n = (*part)->Read(buf.data(), buf.size());
          ASSERT_TRUE(n) << n.error().message();
          if (*n == 0) break;
          got.append(buf.data(), *n);
        }
        EXPECT_TRUE(got == content) << "piece " << piece << " cut " << cut << " step " << step << ": " << got.size()
                                    << " of " << content.size() << " bytes";
        // The reader must resume after the directly read part and find the next one intact.
        auto rest = ReadAll(r);
        ASSERT_TRUE(rest) << rest.error().message();
        ASSERT_EQ(rest->size(), 1u);
        EXPECT_EQ((*rest)[0].body, "docs");
      }
    }
  }
  // A body that ends inside the part fails the read.
  const std::string body = Body(b, {{FileDisp("f", "f.bin"), std::string(1 << 20, 'x')}});
  // Keeps only the first half of the body, so the file part has no closing delimiter.
  PiecewiseBody cut(body.substr(0, body.size() / 2), 65536);
  MultipartReader r(cut, b);
  auto part = r.NextPart();
  ASSERT_TRUE(part && *part);
  std::string buf(262144, '\0');
  // Starts at 1 so the loop runs at least once. It ends on the first failure or on a 0, and the
  // assertion after it requires the failure.
  Result<std::size_t> n = std::size_t{1};
  while (n && *n > 0) n = (*part)->Read(buf.data(), buf.size());
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrMultipartEOF)) << n.error().message();
}

TEST(MultipartReaderTest, PartHeadersAndNames) {
  // The lower-case header name must still match. The indented "  two" line continues X-Extra and
  // is joined with a single space.
  const std::string body = Body(
      "b", {{"content-disposition: form-data; name=\"file\"; filename=\"dir/sub/a b.txt\"\r\nX-Extra: one\r\n  two",
             "x"},
            {"Content-Disposition: form-data; name=f2; filename*=UTF-8''%E7%AC%94.txt", "y"},
            {"Content-Disposition: form-data; name=\"win\"; filename=\"C:\\dir\\a.txt\"", "z"},
            {"Content-Disposition: attachment; name=\"notform\"", "w"},
            {"Content-Type: text/plain", "no disposition"}});
  StringBodyReader src(body);
  MultipartReader r(src, "b");

  auto p = r.NextPart();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->FormName(), "file");
  // FileName keeps only what follows the last "/", while RawFileName returns the parameter
  // unchanged.
  EXPECT_EQ((*p)->FileName(), "a b.txt");
  EXPECT_EQ((*p)->RawFileName(), "dir/sub/a b.txt");
  EXPECT_EQ((*p)->Header().Get("X-Extra"), "one two");

  p = r.NextPart();  // the unread rest of the first part is skipped
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->FormName(), "f2");
  // There is no plain filename; the filename* value in its RFC 2231 form is percent-decoded and
  // the expected bytes are its escapes taken literally.
  EXPECT_EQ((*p)->FileName(), "\xe7\xac\x94.txt");

  p = r.NextPart();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->FileName(), "C:\\dir\\a.txt");  // only "/" separates here

  p = r.NextPart();
  ASSERT_TRUE(p && *p);
  // An "attachment" disposition is not "form-data", so the name parameter is ignored.
  EXPECT_EQ((*p)->FormName(), "");

  p = r.NextPart();
  ASSERT_TRUE(p && *p);
  // With no Content-Disposition at all, both names are empty.
  EXPECT_EQ((*p)->FormName(), "");
  EXPECT_EQ((*p)->FileName(), "");

  p = r.NextPart();
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
  p = r.NextPart();  // stays at the end
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
}

TEST(MultipartReaderTest, OldPartCannotBeReadAfterNext) {
  StringBodyReader src(Body("b", {{Disp("a"), "first"}, {Disp("b"), "second"}}));
  MultipartReader r(src, "b");
  auto first = r.NextPart();
  ASSERT_TRUE(first && *first);
  // A copy of the part keeps the reader pointer and generation it was handed out with.
  Part old = **first;
  auto second = r.NextPart();
  ASSERT_TRUE(second && *second);
  char buf[16];
  // After NextPart the copy's generation is stale, so its Read fails instead of returning bytes of
  // the second part.
  EXPECT_FALSE(old.Read(buf, sizeof buf));
  auto n = (*second)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "second");
}

TEST(MultipartReaderTest, HostileBodies) {
  const std::string b = "b";
  std::string many;
  // The loop runs for i from 0 through kMaxParts, giving kMaxParts + 1 parts, one more than the
  // limit allows.
  for (std::size_t i = 0; i <= kMaxParts; ++i) many += "--b\r\n" + Disp("p") + "\r\n\r\nx\r\n";
  many += "--b--\r\n";
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"empty body", "", "multipart: NextPart: EOF"},
      {"no delimiter at all", "just some text\r\nand more\r\n", "multipart: NextPart: EOF"},
      {"cut in the headers", "--b\r\nContent-Disposition: form-da", "unexpected EOF"},
      {"cut before the header end", "--b\r\n" + Disp("a") + "\r\n", "unexpected EOF"},
      {"cut in the content", "--b\r\n" + Disp("a") + "\r\n\r\nsome content", "unexpected EOF"},
      {"cut in the delimiter", "--b\r\n" + Disp("a") + "\r\n\r\ncontent\r\n--", "unexpected EOF"},
      {"no closing delimiter", "--b\r\n" + Disp("a") + "\r\n\r\ncontent\r\n--b\r\n", "unexpected EOF"},
      {"header line too long", "--b\r\nX-Big: " + std::string(kMaxPartHeaderBytes, 'a') + "\r\n\r\nx\r\n--b--\r\n",
       "multipart: message too large"},
      {"too many header lines", "--b\r\n" + [] {
         std::string h;
         // 2000 lines of 12 bytes make 24000 header bytes, over the 16 KiB kMaxPartHeaderBytes,
         // though each line is short.
         for (int i = 0; i < 2000; ++i) h += "X-H: 12345\r\n";
         return h;
       }() + "\r\nx\r\n--b--\r\n",
       "multipart: message too large"},
      {"too many parts", many, "multipart: message too large"},
      {"header without colon", "--b\r\nnot a header\r\n\r\nx\r\n--b--\r\n", "malformed MIME header line: \"not a header\""},
      {"folded first header", "--b\r\n  folded\r\n\r\nx\r\n--b--\r\n", "malformed MIME header initial line: \"  folded\""},
      {"junk after a delimiter", "--b\r\n" + Disp("a") + "\r\n\r\nx\r\n--b\tjunk\r\n", "multipart: expecting a new Part; got line \"--b\\tjunk\\r\\n\""},
  };
  for (const auto& c : cases) {
    StringBodyReader src(c.body);
    MultipartReader r(src, b);
    auto parts = ReadAll(r);
    ASSERT_FALSE(parts) << c.name;
    EXPECT_EQ(parts.error().message(), c.error) << c.name;
    // Failures stick.
    auto again = r.NextPart();
    EXPECT_FALSE(again) << c.name;
  }
}

TEST(MultipartReaderTest, ReadErrorsArePassedOn) {
  FailingBody src;
  MultipartReader r(src, "b");
  auto p = r.NextPart();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "read: connection reset by peer");
}

TEST(MultipartReaderTest, ForRequestChecksTheContentType) {
  struct Case {
    std::string content_type;  // empty: none sent
    std::string error;         // empty: accepted
  };
  // A "boundary" parameter with no value makes the Content-Type unreadable and is reported as not
  // a form. A missing or empty boundary gives ErrMissingBoundary, and 300 characters are over the
  // boundary limit. Type, subtype and parameter names match regardless of case.
  const Case cases[] = {
      {"", "request Content-Type isn't multipart/form-data"},
      {"application/json", "request Content-Type isn't multipart/form-data"},
      {"multipart/mixed; boundary=b", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; charset=utf-8", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"\"", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=" + std::string(300, 'b'), "multipart: boundary too long"},
      {"Multipart/Form-Data; Boundary=\"quoted b:1\"", ""},
      {"multipart/form-data; boundary=b", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (!c.content_type.empty()) fields.emplace_back("Content-Type", c.content_type);
    // For the quoted case the body must use the unquoted boundary the header declares.
    const std::string boundary = c.content_type.find("quoted") != std::string::npos ? "quoted b:1" : "b";
    auto req = testing::NewRequest("POST", "/upload", Body(boundary, {{Disp("a"), "v"}}), fields);
    auto r = MultipartReader::ForRequest(*req);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.content_type;
      EXPECT_EQ(r.error().message(), c.error) << c.content_type;
      continue;
    }
    ASSERT_TRUE(r) << c.content_type << ": " << r.error().message();
    auto parts = ReadAll(**r);
    ASSERT_TRUE(parts) << parts.error().message();
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ((*parts)[0].body, "v");
  }
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder.
    std::string tmpl = ::testing::TempDir() + "orventa-mp-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  // rmdir removes only an empty folder, so the cleanup depends on the test leaving no named files
  // behind.
  ~TempDir() { ::rmdir(path_.c_str()); }
  const std::string& path() const { return path_; }
  // Counts names other than "." and "..". Unnamed temporary files have no entry, so a count of
  // zero shows that no file of the form stayed visible.
  std::size_t Entries() const {
    std::size_t n = 0;
    DIR* d = ::opendir(path_.c_str());
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    }
    ::closedir(d);
    return n;
  }

 private:
  std::string path_;
};

std::string ReadWhole(const FormFile& f) {
  auto r = f.Open();
  EXPECT_TRUE(r);
  if (!r) return {};
  std::string out;
  // A 7-byte buffer makes the reader carry its position across many calls.
  char buf[7];
  for (;;) {
    auto n = (*r)->Read(buf, sizeof buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::unique_ptr<Request> FormRequest(const std::string& body) {
  return testing::NewRequest("POST", "/api/files/upload", body,
                             {{"Content-Type", "multipart/form-data; boundary=frm"}});
}

TEST(ParseMultipartFormTest, FieldsAndFilesInMemory) {
  TempDir tmp;
  // "C:/Users/a/photo 1.jpg" reduces to "photo 1.jpg". The nameless part is dropped. The part with
  // an empty filename becomes a text field, giving three values (path, path, empty) and two files.
  auto req = FormRequest(Body("frm", {{Disp("path"), "docs/x"},
                                      {FileDisp("file", "C:/Users/a/photo 1.jpg"), "JPEGBYTES"},
                                      {"Content-Disposition: form-data", "nameless, skipped"},
                                      {Disp("path"), "second"},
                                      {FileDisp("empty", ""), "a value after all"},
                                      {FileDisp("file", "other.txt"), ""}}));
  auto form = ParseMultipartForm(*req, kDefaultFormMemory, tmp.path());
  ASSERT_TRUE(form) << form.error().message();
  EXPECT_EQ(form->Value("path"), "docs/x");
  EXPECT_EQ(form->Value("empty"), "a value after all");
  EXPECT_EQ(form->Value("missing"), std::nullopt);
  ASSERT_EQ(form->values.size(), 3u);
  ASSERT_EQ(form->files.size(), 2u);
  // File returns the first part named "file", the JPEGBYTES one, not the later empty other.txt.
  const FormFile* f = form->File("file");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->FileName(), "photo 1.jpg");
  EXPECT_EQ(f->Size(), 9u);
  EXPECT_TRUE(f->InMemory());
  EXPECT_EQ(f->Header().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(ReadWhole(*f), "JPEGBYTES");
  EXPECT_EQ(ReadWhole(*f), "JPEGBYTES");  // each Open starts over
  EXPECT_EQ(form->files[1].Size(), 0u);
  EXPECT_EQ(form->File("nope"), nullptr);
  EXPECT_EQ(tmp.Entries(), 0u);
}

TEST(ParseMultipartFormTest, LargeFilesGoToUnnamedTemporaryFiles) {
  TempDir tmp;
  const std::string a = "0123456789ab";        // 12 bytes
  const std::string b = "small";               // 5 bytes
  const std::string c(200000, 'c');
  auto req = FormRequest(Body("frm", {{FileDisp("b", "b.txt"), b}, {FileDisp("a", "a.txt"), a},
                                      {FileDisp("c", "c.txt"), c}, {FileDisp("d", "d.txt"), "dd"}}));
  // A budget of 8 for all file parts together: b takes 5 and leaves 3, a (12) and c (200000) go to
  // temporary files, and d (2) fits the remaining 3.
  auto form = ParseMultipartForm(*req, 8, tmp.path());
  ASSERT_TRUE(form) << form.error().message();
  ASSERT_EQ(form->files.size(), 4u);
  // b fits the budget of 8; a and c do not; d fits what b left.
  EXPECT_TRUE(form->File("b")->InMemory());
  EXPECT_FALSE(form->File("a")->InMemory());
  EXPECT_FALSE(form->File("c")->InMemory());
  EXPECT_TRUE(form->File("d")->InMemory());
  EXPECT_EQ(form->File("a")->Size(), a.size());
  EXPECT_EQ(form->File("c")->Size(), c.size());
  EXPECT_EQ(ReadWhole(*form->File("a")), a);
  EXPECT_EQ(ReadWhole(*form->File("c")), c);
  EXPECT_EQ(ReadWhole(*form->File("d")), "dd");

  // Two readers of one file keep their own positions.
  auto r1 = form->File("a")->Open();
  auto r2 = form->File("a")->Open();
  ASSERT_TRUE(r1 && r2);
  // A file kept outside memory exposes its descriptor; an in-memory one would give -1.
  EXPECT_GE((*r1)->LocalFd(), 0);
  char x[4], y[4];
  ASSERT_EQ(*(*r1)->Read(x, 4), 4u);
  ASSERT_EQ(*(*r2)->Read(y, 4), 4u);
  EXPECT_EQ(std::string(x, 4), "0123");
  EXPECT_EQ(std::string(y, 4), "0123");

  // Nothing of the form is visible in the folder.
  EXPECT_EQ(tmp.Entries(), 0u);
}

TEST(ParseMultipartFormTest, Failures) {
  struct Case {
    std::string name;
    std::string body;
    std::string temp_dir;  // empty: a fresh folder
    std::string error;
  };
  // Two halves plus one byte exceed kMaxFormValueBytes by one. The truncated and missing-folder
  // cases each hold a 100-byte file part, over the budget of 10 set below, so they must create a
  // temporary file.
  const Case cases[] = {
      {"values over the limit", Body("frm", {{Disp("a"), std::string(kMaxFormValueBytes / 2, 'a')},
                                             {Disp("b"), std::string(kMaxFormValueBytes / 2 + 1, 'b')}}),
       "", "multipart: message too large"},
      {"truncated file part", "--frm\r\n" + FileDisp("file", "a.bin") + "\r\n\r\n" + std::string(100, 'x'), "",
       "unexpected EOF"},
      {"temporary folder missing", Body("frm", {{FileDisp("file", "a.bin"), std::string(100, 'x')}}),
       "/nonexistent-orventa-dir", "multipart: create temporary file: No such file or directory"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto req = FormRequest(c.body);
    auto form = ParseMultipartForm(*req, 10, c.temp_dir.empty() ? tmp.path() : c.temp_dir);
    ASSERT_FALSE(form) << c.name;
    EXPECT_EQ(form.error().message(), c.error) << c.name;
    // Even a form that failed after creating a temporary file must leave nothing visible in its
    // folder.
    EXPECT_EQ(tmp.Entries(), 0u) << c.name;
  }
}

// Reads a streamed form's part to its end (or its first failure).
Result<std::string> Drain(StreamedForm& form) {
  std::string out;
  // 3000 bytes is smaller than the streamed parts, so Drain needs several reads before the final 0
  // or failure.
  char buf[3000];
  for (;;) {
    auto n = form.Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(StreamedFormTest, ThePartStreamsAndTheRestIsReadBeforeItsEnd) {
  TempDir tmp;
  const std::string big(300000, 'b');
  // The text field named "file" precedes the file part of that name, so Open must skip it as a
  // field and stop only at the file part. "other" is kept as a file, and the later "file" part is
  // dropped.
  auto req = FormRequest(Body("frm", {{Disp("path"), "docs"},
                                      {FileDisp("other", "o.txt"), "kept"},
                                      {Disp("file"), "a text field of that name"},
                                      {FileDisp("file", "dir/a.bin"), big},
                                      {Disp("modified_at"), "42"},
                                      {FileDisp("file", "second.bin"), "dropped"}}));
  auto reader = MultipartReader::ForRequest(*req);
  ASSERT_TRUE(reader);
  StreamedForm form(**reader, kDefaultFormMemory, tmp.path());
  ASSERT_TRUE(form.Open("file"));
  ASSERT_TRUE(form.HasFile());
  EXPECT_EQ(form.FileName(), "a.bin");
  EXPECT_EQ(form.Form().Value("path"), "docs");
  // Open reads only up to the streamed part, so the field after it is not yet in the form.
  EXPECT_EQ(form.Form().Value("modified_at"), std::nullopt);  // not read yet
  ASSERT_EQ(form.Form().files.size(), 1u);
  auto got = Drain(form);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == big);
  EXPECT_EQ(form.Size(), big.size());
  EXPECT_FALSE(form.Failed());
  EXPECT_EQ(form.Form().Value("modified_at"), "42");
  EXPECT_EQ(form.Form().Value("file"), "a text field of that name");
  EXPECT_EQ(form.Form().files.size(), 1u);  // the later file part is dropped
  EXPECT_EQ(tmp.Entries(), 0u);
}

TEST(StreamedFormTest, ABrokenRestFailsTheStreamInsteadOfEndingIt) {
  // 5000 bytes of content, more than Drain's 3000-byte buffer, so part of the stream is handed out
  // before any failure after the part is found.
  const std::string head = "--frm\r\n" + FileDisp("file", "a.bin") + "\r\n\r\n" + std::string(5000, 'a');
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"body ends after a delimiter", head + "\r\n--frm\r\n", "unexpected EOF"},
      {"body ends inside the part", head, "unexpected EOF"},
      {"broken header after the part", head + "\r\n--frm\r\nno header\r\n\r\nx\r\n--frm--\r\n",
       "malformed MIME header line: \"no header\""},
      {"values over the limit after the part",
       head + "\r\n" + Body("frm", {{Disp("v"), std::string(kMaxFormValueBytes + 1, 'v')}}),
       "multipart: message too large"},
  };
  for (const auto& c : cases) {
    auto req = FormRequest(c.body);
    auto reader = MultipartReader::ForRequest(*req);
    ASSERT_TRUE(reader);
    StreamedForm form(**reader, kDefaultFormMemory, "");
    // Open succeeds in every case because the streamed part's header is whole. The failure must
    // surface in Read, never as a clean 0.
    ASSERT_TRUE(form.Open("file")) << c.name;
    auto got = Drain(form);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    EXPECT_TRUE(form.Failed()) << c.name;
    char b[1];
    EXPECT_FALSE(form.Read(b, 1)) << c.name;  // and stays failed
  }
}

TEST(StreamedFormTest, ReadRestKeepsThePartAsTheWholeFormWould) {
  TempDir tmp;
  auto req = FormRequest(Body("frm", {{FileDisp("file", "a.bin"), std::string(100, 'a')}, {Disp("path"), "late"}}));
  auto reader = MultipartReader::ForRequest(*req);
  ASSERT_TRUE(reader);
  // A budget of 10 is below the part's 100 bytes, so ReadRest keeps it in a temporary file.
  StreamedForm form(**reader, 10, tmp.path());
  ASSERT_TRUE(form.Open("file"));
  EXPECT_EQ(form.Form().Value("path"), std::nullopt);
  ASSERT_TRUE(form.ReadRest());
  EXPECT_EQ(form.Form().Value("path"), "late");
  const FormFile* f = form.Form().File("file");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->InMemory());
  EXPECT_EQ(ReadWhole(*f), std::string(100, 'a'));

  // A form without the part: nothing to stream, everything read.
  auto plain = FormRequest(Body("frm", {{Disp("path"), "x"}}));
  auto r2 = MultipartReader::ForRequest(*plain);
  ASSERT_TRUE(r2);
  StreamedForm none(**r2, 10, tmp.path());
  ASSERT_TRUE(none.Open("file"));
  EXPECT_FALSE(none.HasFile());
  EXPECT_EQ(none.Form().Value("path"), "x");
  char b[1];
  // With no streamed part Read has nothing to hand out and returns 0 at once.
  EXPECT_EQ(none.Read(b, 1), std::size_t{0});
}

TEST(ParseMultipartFormTest, NotAForm) {
  // A JSON Content-Type must fail with ErrNotMultipart before any body is read.
  auto req = testing::NewRequest("POST", "/api/files/upload", "{}", {{"Content-Type", "application/json"}});
  auto form = ParseMultipartForm(*req);
  ASSERT_FALSE(form);
  EXPECT_TRUE(form.error().Is(ErrNotMultipart));
}

}  // namespace
}  // namespace orventa::http
