/*
 * Table-driven checks of extension lookup, media-type formatting and media-type parsing, including
 * the starred-parameter forms and malformed input that must fail.
 */
#include "internal/http/mime.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace orventa::http {
namespace {

TEST(MimeTest, Ext) {
  // The extension keeps the letter case it was given (".JPG"). Only the last path element counts,
  // and a name ending in "." yields ".".
  const std::pair<std::string, std::string> cases[] = {
      {"a.txt", ".txt"}, {"a.tar.gz", ".gz"}, {".profile", ".profile"}, {"README", ""},
      {"dir.d/file", ""}, {"dir/a.JPG", ".JPG"}, {"trailing.", "."}, {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(Ext(name), want) << name;
}

TEST(MimeTest, TypeByExtension) {
  // The built-in entries are inserted before /etc/mime.types is read, so these expectations hold
  // whatever that file contains. Lookups ignore letter case, and an empty or unknown extension
  // gives "".
  const std::pair<std::string, std::string> cases[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".JPG", "image/jpeg"},
      {".Jpeg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".MOV", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".txt", "text/plain; charset=utf-8"},
      {".orventa-no-such-type", ""},
      {"", ""},
      {".", ""},
  };
  for (const auto& [ext, want] : cases) EXPECT_EQ(TypeByExtension(ext), want) << ext;
}

TEST(MimeTest, FormatMediaType) {
  EXPECT_EQ(FormatMediaType("Text/HTML", {{"charset", "utf-8"}}), "text/html; charset=utf-8");
  // "filename" sorts before "name". The space in "a b.txt" stops it from being a token, so it is
  // quoted, while "file" stays bare.
  EXPECT_EQ(FormatMediaType("form-data", {{"name", "file"}, {"filename", "a b.txt"}}),
            "form-data; filename=\"a b.txt\"; name=file");
  EXPECT_EQ(FormatMediaType("bad type", {}), "");
  EXPECT_EQ(FormatMediaType("inline", {{"bad attr", "x"}}), "");
  EXPECT_EQ(FormatMediaType("inline", {{"filename", ""}}), "inline; filename=\"\"");
}

TEST(MimeTest, ParseMediaType) {
  struct Case {
    std::string in;
    // An empty type marks an input that must fail, so no passing case may expect an empty type.
    std::string type;  // empty: an error is expected
    std::map<std::string, std::string> params;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "multipart/form-data", {{"boundary", "abc"}}},
      {"Multipart/Form-Data; BOUNDARY=\"a b:c\"", "multipart/form-data", {{"boundary", "a b:c"}}},
      {"application/octet-stream", "application/octet-stream", {}},
      {"text/plain;", "text/plain", {}},
      {"text/plain; charset=utf-8 ;", "text/plain", {{"charset", "utf-8"}}},
      {"form-data; name=\"file\"; filename=\"C:\\dir\\a.txt\"", "form-data",
       {{"name", "file"}, {"filename", "C:\\dir\\a.txt"}}},
      {"form-data; name=\"q\\\"x\"", "form-data", {{"name", "q\"x"}}},
      {"form-data; name=f; filename*=UTF-8''%E7%AC%94.txt", "form-data",
       {{"name", "f"}, {"filename", "\xe7\xac\x94.txt"}}},
      {"attachment; filename=plain.txt; filename*=utf-8''better%20name.txt", "attachment",
       {{"filename", "better name.txt"}}},
      {"attachment; filename*0=\"long \"; filename*1=name.txt", "attachment", {{"filename", "long name.txt"}}},
      {"attachment; filename*0*=utf-8''%C3%A9; filename*1*=%C3%A9.txt", "attachment",
       {{"filename", "\xc3\xa9\xc3\xa9.txt"}}},
      {"attachment; filename*=iso-8859-1''x.txt", "attachment", {}},  // unsupported charset: dropped
      {"attachment; filename*=utf-8''bad%zz", "attachment", {}},
      {"", "", {}},
      {"text/", "", {}},
      {"/plain", "", {}},
      {"text/plain extra", "", {}},
      {"text/plain; charset", "", {}},
      {"text/plain; =x", "", {}},
      {"text/plain; a=\"unterminated", "", {}},
      {"text/plain; a=1; a=2", "", {}},
  };
  for (const auto& c : cases) {
    auto mt = ParseMediaType(c.in);
    if (c.type.empty()) {
      EXPECT_FALSE(mt) << c.in;
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below dereference mt and would be invalid on an
    // error.
    ASSERT_TRUE(mt) << c.in << ": " << mt.error().message();
    EXPECT_EQ(mt->type, c.type) << c.in;
    EXPECT_EQ(mt->params, c.params) << c.in;
  }
}

}  // namespace
}  // namespace orventa::http
