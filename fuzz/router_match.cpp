// Route matching: a table shaped like the server's (static segments beside
// parameters, nested groups, catch-alls, Any routes) and a fuzzed method
// and request target. Every route's handler rebuilds the path from its
// pattern and the parameters it was given; that must give back the path
// that was matched, and a parameter must be one non-empty segment.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/http/router.h"
#include "internal/http/testing.h"

namespace {

using orventa::http::Context;
using orventa::http::HandlerFunc;
using orventa::http::Router;

[[noreturn]] void Fail(Context& c, std::string_view pattern, std::string_view why) {
  std::fprintf(stderr, "%s %s matched %.*s: %.*s\n", c.Req().Method().c_str(), c.Req().Path().c_str(),
               static_cast<int>(pattern.size()), pattern.data(), static_cast<int>(why.size()), why.data());
  std::abort();
}

// The handler for pattern (the full path the route was registered with).
HandlerFunc Check(std::string pattern) {
  return [pattern](Context& c) {
    std::string rebuilt;
    std::size_t pos = 0;
    while (pos < pattern.size()) {
      std::size_t end = pattern.find('/', pos + 1);
      if (end == std::string::npos) end = pattern.size();
      std::string_view seg = std::string_view(pattern).substr(pos, end - pos);  // with its leading '/'
      if (seg.size() > 1 && seg[1] == ':') {
        std::string_view v = c.Param(seg.substr(2));
        if (v.empty() || v.find('/') != std::string_view::npos) Fail(c, pattern, "bad parameter");
        rebuilt += "/";
        rebuilt += v;
      } else if (seg.size() > 1 && seg[1] == '*') {
        std::string_view v = c.Param(seg.substr(2));
        if (v.empty() || v.front() != '/') Fail(c, pattern, "bad catch-all");
        rebuilt += v;
      } else {
        rebuilt += seg;
      }
      pos = end;
    }
    if (rebuilt != c.Req().Path()) Fail(c, pattern, "rebuilt as " + rebuilt);
    c.Writer().WriteHeader(204);
  };
}

Router& Routes() {
  static Router* router = [] {
    std::FILE* null = std::fopen("/dev/null", "w");
    auto* r = new Router(Router::Options{true, null, null, null});
    auto get = [&](std::string_view method, const std::string& path) { r->Handle(method, path, {Check(path)}); };
    for (const char* p : {"/api/auth/login", "/api/auth/logout", "/api/auth/refresh", "/api/auth/register",
                          "/api/auth/forgot-password", "/api/auth/reset-password"}) {
      get("POST", p);
    }
    get("GET", "/api/auth/me");
    get("GET", "/api/auth/registration");
    for (const char* p : {"/api/files/list", "/api/files/download", "/api/files/thumbnail", "/api/files/media",
                          "/api/files/stream-ticket", "/api/files/backup/status"}) {
      get("GET", p);
    }
    for (const char* p : {"/api/files/mkdir", "/api/files/upload", "/api/files/upload/init",
                          "/api/files/upload/chunk", "/api/files/upload/complete", "/api/files/backup/prepare",
                          "/api/files/backup/complete"}) {
      get("POST", p);
    }
    get("DELETE", "/api/files/delete");
    get("DELETE", "/api/files/upload/session");
    get("GET", "/api/notes");
    get("POST", "/api/notes");
    get("GET", "/api/notes/search");
    get("GET", "/api/notes/:id");
    get("PUT", "/api/notes/:id");
    get("PATCH", "/api/notes/:id");
    get("DELETE", "/api/notes/:id");
    get("GET", "/api/admin/users/:id/files/*rest");
    get("DELETE", "/api/admin/users/:id");
    get("GET", "/files/stream");
    get("HEAD", "/files/stream");
    get("GET", "/a/b/c");
    get("GET", "/a/:x/d");
    auto dav = r->Group("");
    dav.Any("/webdav", {Check("/webdav")});
    dav.Any("/webdav/*path", {Check("/webdav/*path")});
    dav.Any("/dav/*path", {Check("/dav/*path")});
    r->NoRoute([](Context& c) { c.Writer().WriteHeader(404); });
    return r;
  }();
  return *router;
}

}  // namespace

// Input: method, a space, then the request target.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t sp = in.find(' ');
  if (sp == std::string_view::npos || sp == 0) return 0;
  auto req = orventa::http::testing::NewRequest(std::string(in.substr(0, sp)), std::string(in.substr(sp + 1)));
  if (!req->ValidTarget()) return 0;
  orventa::http::testing::Recorder w;
  Routes().ServeHTTP(*req, w);
  if (!w.wrote_header) std::abort();
  if (w.status == 301 || w.status == 307) {
    // A redirect for a trailing slash stays on this server.
    const std::string loc = w.HeaderValue("Location");
    if (loc.empty() || loc[0] != '/' || (loc.size() > 1 && (loc[1] == '/' || loc[1] == '\\'))) {
      std::fprintf(stderr, "redirect to %s\n", loc.c_str());
      std::abort();
    }
  }
  return 0;
}
