// Method + path routing with ":param" and "*catchall" segments, route
// groups with filter chains, a fallback for everything unmatched, and the
// access log and panic recovery around every request.
//
// Rules: a static segment beats a parameter, a parameter beats a catch-all,
// and matching backtracks, so "/notes/search" and "/notes/:id" coexist.
// ":name" matches exactly one non-empty segment. "*name" (last segment only)
// matches the rest of the path including an empty rest; its value keeps the
// leading slash: "/webdav/*path" gives "/a/b" for "/webdav/a/b" and "/" for
// "/webdav/". A path that differs from a registered one only by a trailing
// slash is redirected (301 for GET, 307 otherwise; the query is kept). A path
// registered only for other methods goes to the fallback (never 405); HEAD
// is not mapped to GET. Routes registered with Any() also take methods
// outside AnyMethods() (for example an unknown WebDAV extension), so such
// handlers must answer unknown methods themselves.
//
// Each route states how much request body it takes (BodyLimit). A buffered
// route's body is read into memory after its filters and before its
// handler, so a filter that refuses (no login, rate limit) never costs the
// read; a body over the cap is answered 413 {"error": "http: request body
// too large"}: before anything runs when Content-Length announces it, else
// as soon as the cap is passed. A streamed route's handler reads the body
// itself and bounds it on its own terms (uploads go to disk); that is the
// default.
//
// A chain runs its handlers in order and stops after one calls Abort().
// An exception escaping a handler is logged to error_log and answered 500
// with an empty body (or the connection is dropped when the answer had
// already begun); the server keeps serving.
#pragma once

#include <chrono>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/context.h"

namespace orventa::http {

class Router;

// How much request body a route takes; see the file comment.
struct BodyLimit {
  std::size_t max = 0;    // bytes, for a buffered route
  bool streamed = false;  // the handler streams the body itself

  static constexpr BodyLimit Buffered(std::size_t max_bytes) { return {max_bytes, false}; }
  static constexpr BodyLimit Streamed() { return {0, true}; }
};

// Routes registered without a limit of their own leave the body to their
// handlers.
inline constexpr BodyLimit kDefaultBodyLimit = BodyLimit::Streamed();

class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix, HandlersChain filters)
      : router_(router), prefix_(std::move(prefix)), filters_(std::move(filters)) {}

  RouteGroup Group(std::string_view relative, HandlersChain filters = {}) const;
  void Handle(std::string_view method, std::string_view relative, HandlersChain chain,
              BodyLimit body = kDefaultBodyLimit) const;
  void GET(std::string_view rel, HandlersChain chain, BodyLimit body = kDefaultBodyLimit) const {
    Handle("GET", rel, std::move(chain), body);
  }
  void POST(std::string_view rel, HandlersChain chain, BodyLimit body = kDefaultBodyLimit) const {
    Handle("POST", rel, std::move(chain), body);
  }
  void PUT(std::string_view rel, HandlersChain chain, BodyLimit body = kDefaultBodyLimit) const {
    Handle("PUT", rel, std::move(chain), body);
  }
  void PATCH(std::string_view rel, HandlersChain chain, BodyLimit body = kDefaultBodyLimit) const {
    Handle("PATCH", rel, std::move(chain), body);
  }
  void DELETE(std::string_view rel, HandlersChain chain, BodyLimit body = kDefaultBodyLimit) const {
    Handle("DELETE", rel, std::move(chain), body);
  }
  void HEAD(std::string_view rel, HandlersChain chain, BodyLimit body = kDefaultBodyLimit) const {
    Handle("HEAD", rel, std::move(chain), body);
  }
  // Every method, the WebDAV ones included.
  void Any(std::string_view rel, HandlersChain chain, BodyLimit body = kDefaultBodyLimit) const;

 private:
  Router& router_;
  std::string prefix_;
  HandlersChain filters_;
};

class Router {
 public:
  struct Options {
    bool release_mode = false;    // quiet: no route listing, no mode warning
    std::FILE* access_log = stdout;
    // Longest an access log line may wait to be written with others
    // (0: each line is written at once).
    std::chrono::milliseconds access_log_delay{0};
    std::FILE* debug_out = stdout;  // route listing and mode warning
    std::FILE* error_log = stderr;  // recovered panics
  };
  Router();
  explicit Router(Options options);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  RouteGroup Group(std::string_view prefix, HandlersChain filters = {});
  // Registers a route; the chain's last element is the handler, the ones
  // before it filters. Registering the same method and path twice, or a
  // conflicting wildcard, is a programming error and aborts start-up.
  void Handle(std::string_view method, std::string_view path, HandlersChain chain,
              BodyLimit body = kDefaultBodyLimit);
  // The handler for every request that matches no route.
  void NoRoute(HandlerFunc fallback);
  // Registers a route, on a path without parameters, whose chain answers at
  // once from memory and never blocks (no storage, no database, no request
  // body): the server may run it on its event loop (see Instant).
  void HandleInstant(std::string_view method, std::string_view path, HandlersChain chain,
                     BodyLimit body = kDefaultBodyLimit);
  // True when method and request-target name a route registered with
  // HandleInstant (the target's path exactly as registered, any query).
  bool Instant(std::string_view method, std::string_view target) const;

  // Methods Any() registers.
  static const std::vector<std::string>& AnyMethods();

  // Entry point for the server: logs, recovers, dispatches.
  void ServeHTTP(Request& req, ResponseWriter& w);
  // Writes the access log lines still waiting (before the process ends).
  void FlushAccessLog();

 private:
  friend class RouteGroup;
  // Registers the chain for every method, those outside AnyMethods() too.
  void HandleAny(std::string_view path, HandlersChain chain, BodyLimit body);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orventa::http
