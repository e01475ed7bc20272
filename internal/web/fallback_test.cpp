/*
 * Drives the fallback through a real router in release mode, with client files held in memory.
 * FallbackTest registers two ordinary routes, then the fallback built from kFiles; each case sends
 * one request and checks status, headers and body in a Recorder. The cases decide between start
 * page, file, canonical redirect, JSON 404 and registered route, and also cover folder listings,
 * byte ranges, security headers and precompressed forms. The tree tests call Tree::New, Open and
 * ValidPath directly.
 */
#include "internal/web/fallback.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "internal/http/json.h"
#include "internal/http/router.h"
#include "internal/http/testing.h"

namespace orventa::web {
namespace {

using http::testing::NewRequest;
using http::testing::Recorder;

constexpr std::string_view kIndex = "<!doctype html><div id=\"app\"></div>";
constexpr std::string_view kScript = "console.log('client');";

// Listed in path order, as ClientFiles promises. The entries include a folder with an index page
// (docs), a folder without one (assets) and a file name that needs escaping.
const std::array<EmbeddedFile, 7> kFiles = {{
    {"assets/app-1a2b.css", "body{margin:0}"},
    {"assets/app-1a2b.js", kScript},
    {"assets/a b<c>.txt", "odd name"},
    {"docs/guide.txt", "guide"},
    {"docs/index.html", "<p>docs</p>"},
    {"favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
    {"index.html", kIndex},
}};

class FallbackTest : public ::testing::Test {
 protected:
  // The constructor's EXPECT records a refused tree without stopping the test; the router then has
  // the two routes and no fallback.
  FallbackTest() : router_(http::Router::Options{.release_mode = true, .access_log = nullptr}) {
    router_.Handle("GET", "/api/notes", {[](http::Context& c) { c.JSON(200, http::Obj({{"notes", "route"}})); }});
    router_.Handle("GET", "/healthz", {[](http::Context& c) { c.JSON(200, http::Obj({{"status", "ok"}})); }});
    EXPECT_TRUE(RegisterFiles(router_, kFiles).has_value());
  }

  Recorder Serve(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = NewRequest(std::move(method), std::move(target), {}, std::move(headers));
    Recorder rec;
    router_.ServeHTTP(*req, rec);
    return rec;
  }

  http::Router router_;
};

TEST_F(FallbackTest, AnswersPagesFilesAndRedirects) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string content_type;  // prefix; empty: not checked
    std::string body;          // exact; empty: not checked
    std::string location;      // exact; empty: must be absent
  };
  // Index 5 of kFiles is favicon.svg, so reordering kFiles changes this expectation.
  const std::string svg(kFiles[5].data);
  // /assets/missing.js gets the start page because only a path naming an existing entry is served
  // as a file. /api has no trailing slash and so misses the /api/ prefix check. /webdavx is caught
  // because the webdav check has no slash.
  const std::vector<Case> cases = {
      // The start page for "/" and for every page address of the client.
      {"GET", "/", 200, "text/html; charset=utf-8", std::string(kIndex), ""},
      {"GET", "/notes/12", 200, "text/html; charset=utf-8", std::string(kIndex), ""},
      {"GET", "/notes/12/edit", 200, "text/html", std::string(kIndex), ""},
      {"GET", "/files?path=x", 200, "text/html", std::string(kIndex), ""},
      {"GET", "/reset-password?token=x", 200, "text/html", std::string(kIndex), ""},
      {"GET", "/assets/missing.js", 200, "text/html", std::string(kIndex), ""},
      {"POST", "/somewhere", 200, "text/html", std::string(kIndex), ""},
      {"GET", "/api", 200, "text/html", std::string(kIndex), ""},
      // Paths that are not valid tree paths never reach a file.
      {"GET", "/assets/../favicon.svg", 200, "text/html", std::string(kIndex), ""},
      {"GET", "//favicon.svg", 200, "text/html", std::string(kIndex), ""},
      // Existing entries.
      {"GET", "/favicon.svg", 200, "image/svg+xml", svg, ""},
      {"GET", "/assets/app-1a2b.js", 200, "text/javascript", std::string(kScript), ""},
      {"GET", "/assets/app-1a2b.css", 200, "text/css", "body{margin:0}", ""},
      {"GET", "/docs/", 200, "text/html", "<p>docs</p>", ""},
      // Canonical forms.
      {"GET", "/index.html", 301, "", "", "/"},
      {"GET", "/index.html?x=1", 301, "", "", "/?x=1"},
      {"GET", "/docs/index.html", 301, "", "", "/docs/"},
      {"GET", "/assets", 301, "", "", "/assets/"},
      {"GET", "/docs", 301, "", "", "/docs/"},
      {"GET", "/favicon.svg/", 301, "", "", "/favicon.svg"},
      // API and WebDAV paths get JSON, never the start page.
      {"GET", "/api/unknown", 404, "application/json; charset=utf-8", R"({"error":"not found"})", ""},
      {"HEAD", "/api/notes", 404, "application/json", R"({"error":"not found"})", ""},
      {"OPTIONS", "/api/notes", 404, "application/json", R"({"error":"not found"})", ""},
      {"DELETE", "/api/", 404, "application/json", R"({"error":"not found"})", ""},
      {"GET", "/webdav", 404, "application/json", R"({"error":"not found"})", ""},
      {"GET", "/webdavx", 404, "application/json", R"({"error":"not found"})", ""},
      {"PROPFIND", "/webdav/a", 404, "application/json", R"({"error":"not found"})", ""},
      // Registered routes never reach the fallback.
      {"GET", "/api/notes", 200, "application/json", R"({"notes":"route"})", ""},
      {"GET", "/healthz", 200, "application/json", R"({"status":"ok"})", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    Recorder rec = Serve(tc.method, tc.target);
    EXPECT_EQ(rec.status, tc.status);
    if (!tc.content_type.empty()) {
      EXPECT_TRUE(rec.HeaderValue("Content-Type").starts_with(tc.content_type)) << rec.HeaderValue("Content-Type");
    }
    if (!tc.body.empty()) {
      EXPECT_EQ(rec.body, tc.body);
    }
    EXPECT_EQ(rec.HeaderValue("Location"), tc.location);
  }
}

// Assets has no index.html, so the folder is listed in sorted order. Each href is percent-escaped
// and each visible name HTML-escaped: a b<c>.txt becomes a%20b%3Cc%3E.txt and a b&lt;c&gt;.txt.
TEST_F(FallbackTest, ListsAFolderWithoutIndexPage) {
  Recorder rec = Serve("GET", "/assets/");
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.HeaderValue("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rec.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a%20b%3Cc%3E.txt\">a b&lt;c&gt;.txt</a>\n"
            "<a href=\"app-1a2b.css\">app-1a2b.css</a>\n"
            "<a href=\"app-1a2b.js\">app-1a2b.js</a>\n"
            "</pre>\n");
}

// bytes=0-6 is inclusive, giving seven bytes, "console", while Content-Range states the full size.
// A start at 5000 lies beyond the favicon's length and gets 416.
TEST_F(FallbackTest, ServesRangesOfEmbeddedFiles) {
  Recorder rec = Serve("GET", "/assets/app-1a2b.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(rec.status, 206);
  EXPECT_EQ(rec.body, "console");
  EXPECT_EQ(rec.HeaderValue("Content-Range"), "bytes 0-6/" + std::to_string(kScript.size()));
  EXPECT_EQ(rec.HeaderValue("Accept-Ranges"), "bytes");

  Recorder past = Serve("GET", "/favicon.svg", {{"Range", "bytes=5000-"}});
  EXPECT_EQ(past.status, 416);
}

TEST_F(FallbackTest, AddsNoCachingHeaders) {
  Recorder rec = Serve("GET", "/assets/app-1a2b.js");
  EXPECT_EQ(rec.HeaderValue("Cache-Control"), "");
  EXPECT_EQ(rec.HeaderValue("ETag"), "");
}

// Client answers of every kind, whether page, file or redirect, carry the framing and script
// restrictions. A JSON 404 for an API path carries neither header.
TEST_F(FallbackTest, ClientAnswersForbidFramingAndForeignScripts) {
  struct Case {
    std::string target;
    int status;
    bool page_headers;
  };
  const Case cases[] = {
      {"/", 200, true},
      {"/notes/12", 200, true},
      {"/assets/app-1a2b.js", 200, true},
      {"/index.html", 301, true},
      {"/api/nothing", 404, false},  // a JSON answer, not a page
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder rec = Serve("GET", c.target);
    EXPECT_EQ(rec.status, c.status);
    const std::string csp = rec.HeaderValue("Content-Security-Policy");
    if (!c.page_headers) {
      EXPECT_EQ(csp, "");
      EXPECT_EQ(rec.HeaderValue("X-Frame-Options"), "");
      continue;
    }
    EXPECT_EQ(rec.HeaderValue("X-Frame-Options"), "DENY");
    for (const char* directive : {"default-src 'self'", "script-src 'self';", "style-src 'self';",
                                  "frame-ancestors 'none'", "object-src 'none'", "base-uri 'none'",
                                  "img-src 'self' data: blob: https:", "connect-src 'self'"}) {
      EXPECT_NE(csp.find(directive), std::string::npos) << directive << " in " << csp;
    }
  }
}

// A client whose script has compressed forms beside it (stand-in bytes:
// the server never looks inside them), the style sheet only a gzip one.
const std::array<EmbeddedFile, 6> kCompressedFiles = {{
    {"assets/app.css", "body{margin:0}"},
    {"assets/app.css.gz", "GZ-CSS"},
    {"assets/app.js", kScript},
    {"assets/app.js.br", "BR-JS"},
    {"assets/app.js.gz", "GZ-JS"},
    {"index.html", kIndex},
}};

// Higher q wins and names match in any case; at equal q br is chosen over gzip. A q of 0 refuses a
// form, "*" admits br first, and "*, br;q=0" leaves gzip. An unparsable q, identity or an empty
// header gives the plain file. The stylesheet has only a gzip form, so a br-only request gets it
// plain.
TEST(CompressedClientTest, ServesTheFormTheClientAccepts) {
  http::Router router(http::Router::Options{.release_mode = true, .access_log = nullptr});
  ASSERT_TRUE(RegisterFiles(router, kCompressedFiles).has_value());
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string encoding;  // empty: must be absent
    std::string body;
  };
  const std::string js(kScript);
  const std::vector<Case> cases = {
      {"/assets/app.js", {}, 200, "", js},
      {"/assets/app.js", {{"Accept-Encoding", "gzip, deflate, br"}}, 200, "br", "BR-JS"},
      {"/assets/app.js", {{"Accept-Encoding", "gzip"}}, 200, "gzip", "GZ-JS"},
      {"/assets/app.js", {{"Accept-Encoding", "GZIP;q=0.5, br;q=0.4"}}, 200, "gzip", "GZ-JS"},
      {"/assets/app.js", {{"Accept-Encoding", "br;q=0, gzip;q=0"}}, 200, "", js},
      {"/assets/app.js", {{"Accept-Encoding", "*"}}, 200, "br", "BR-JS"},
      {"/assets/app.js", {{"Accept-Encoding", "*, br;q=0"}}, 200, "gzip", "GZ-JS"},
      {"/assets/app.js", {{"Accept-Encoding", "identity"}}, 200, "", js},
      {"/assets/app.js", {{"Accept-Encoding", "br;q=x"}}, 200, "", js},
      {"/assets/app.js", {{"Accept-Encoding", ""}}, 200, "", js},
      // A range is always of the plain content.
      {"/assets/app.js", {{"Accept-Encoding", "br"}, {"Range", "bytes=0-6"}}, 206, "", "console"},
      {"/assets/app.css", {{"Accept-Encoding", "br, gzip"}}, 200, "gzip", "GZ-CSS"},
      {"/assets/app.css", {{"Accept-Encoding", "br"}}, 200, "", "body{margin:0}"},
      // The compressed forms are no entries of their own.
      {"/assets/app.js.br", {{"Accept-Encoding", "br"}}, 200, "", std::string(kIndex)},
  };
  for (const Case& tc : cases) {
    auto req = http::testing::NewRequest("GET", tc.target, {}, tc.headers);
    Recorder rec;
    router.ServeHTTP(*req, rec);
    // A failure is labelled with the target and only the first header's value.
    const std::string what = tc.target + (tc.headers.empty() ? "" : " " + tc.headers[0].second);
    EXPECT_EQ(rec.status, tc.status) << what;
    EXPECT_EQ(rec.HeaderValue("Content-Encoding"), tc.encoding) << what;
    EXPECT_EQ(rec.body, tc.body) << what;
    // The app.js.br request falls through to the start page, so it is left out of the Vary and
    // Content-Length checks. For the ranged request the length is that of the seven bytes
    // returned.
    if (tc.target.starts_with("/assets/app.") && !tc.target.ends_with(".br")) {
      EXPECT_EQ(rec.HeaderValue("Vary"), "Accept-Encoding") << what;
      EXPECT_EQ(rec.HeaderValue("Content-Length"), std::to_string(tc.body.size())) << what;
    }
  }
  // The folder lists the files only.
  auto req = http::testing::NewRequest("GET", "/assets/", {}, {});
  Recorder listing;
  router.ServeHTTP(*req, listing);
  EXPECT_EQ(listing.body.find(".br"), std::string::npos) << listing.body;
  EXPECT_EQ(listing.body.find(".gz"), std::string::npos) << listing.body;
}

// Only "." names the root. Other paths are relative and slash-separated, with no empty, "." or
// ".." segment and no trailing slash.
TEST(TreeTest, ValidPaths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {".", true},          {"index.html", true}, {"assets/a.js", true}, {"", false},
      {"/index.html", false}, {"assets/", false},   {"a//b", false},       {"./a", false},
      {"a/./b", false},     {"../a", false},      {"a/..", false},       {"..", false},
  };
  for (const auto& [path, valid] : cases) EXPECT_EQ(ValidPath(path), valid) << path;
}

// Each entry breaks exactly one rule. broken[0] also shows that RegisterFiles passes the tree's
// refusal on to its caller.
TEST(TreeTest, RejectsBrokenTrees) {
  const std::vector<std::vector<EmbeddedFile>> broken = {
      {},                                                     // no start page
      {{"assets/index.html", "x"}},                           // start page not at the root
      {{"index.html", "a"}, {"index.html", "b"}},             // duplicate
      {{"index.html", "a"}, {"../x", "b"}},                   // invalid path
      {{"index.html", "a"}, {"a", "file"}, {"a/b", "file"}},  // file and folder at once
      {{"index.html/x", "a"}},                                // start page is a folder
  };
  for (const auto& files : broken) EXPECT_FALSE(Tree::New(files).has_value());

  http::Router router(http::Router::Options{.release_mode = true, .access_log = nullptr});
  EXPECT_FALSE(RegisterFiles(router, broken[0]).has_value());
}

// The root's children are the names directly under it, sorted, with folders and files together.
// Open takes only valid paths, so assets/../index.html is not resolved and finds nothing.
TEST(TreeTest, OpensFilesAndFolders) {
  Result<Tree> tree = Tree::New(kFiles);
  ASSERT_TRUE(tree.has_value());
  const Tree::Node* root = tree->Open(".");
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(root->dir);
  EXPECT_EQ(root->children, (std::vector<std::string>{"assets", "docs", "favicon.svg", "index.html"}));
  const Tree::Node* script = tree->Open("assets/app-1a2b.js");
  ASSERT_NE(script, nullptr);
  EXPECT_FALSE(script->dir);
  EXPECT_EQ(script->data, kScript);
  EXPECT_EQ(tree->Open("assets/../index.html"), nullptr);
  EXPECT_EQ(tree->Open("nothing"), nullptr);
}

}  // namespace
}  // namespace orventa::web
