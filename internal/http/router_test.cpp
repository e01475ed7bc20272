/*
 * Exercises Router only through ServeHTTP, recording each answer with testing::Recorder. A fixture
 * registers a small route set to check matching precedence, backtracking, catch-all values, Any()
 * methods, the fallback and trailing-slash redirects. Standalone tests build their own quiet
 * Router to cover the default 404, filter chains and Abort, per-route body limits, exception
 * recovery, the access and debug logs, registration conflicts and the Any method list. Log output
 * is captured through open_memstream streams.
 */
#include "internal/http/router.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "internal/http/testing.h"

namespace orventa::http {
namespace {

// Answers "<name>" followed by " key=value" for each named parameter.
HandlerFunc Reply(std::string name, std::vector<std::string> params = {}) {
  // The name and parameter names are moved into the closure, so each returned handler owns its
  // copies. A parameter the route did not capture adds an empty value, as "dav path=" shows for
  // "/webdav".
  return [name = std::move(name), params = std::move(params)](Context& c) {
    std::string body = name;
    for (const std::string& p : params) body += " " + p + "=" + std::string(c.Param(p));
    (void)c.Writer().Write(body);
  };
}

// Release mode silences the debug listing without changing debug_out, and null streams turn off
// the access and error logs.
Router::Options Quiet() {
  Router::Options o;
  o.release_mode = true;
  o.access_log = nullptr;
  o.error_log = nullptr;
  return o;
}

// Sends one request through the router; the returned Recorder holds the status, headers and body.
testing::Recorder Serve(Router& r, const std::string& method, const std::string& target) {
  auto req = testing::NewRequest(method, target);
  testing::Recorder rec;
  r.ServeHTTP(*req, rec);
  return rec;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : router_(Quiet()) {
    router_.Handle("GET", "/healthz", {Reply("health")});
    router_.Handle("GET", "/", {Reply("root")});
    RouteGroup api = router_.Group("/api");
    RouteGroup notes = api.Group("/notes");
    // An empty relative path registers "/api/notes" itself, as the cases below expect.
    notes.GET("", {Reply("notes-list")});
    notes.POST("", {Reply("notes-create")});
    notes.GET("/search", {Reply("notes-search")});
    notes.GET("/:id", {Reply("notes-get", {"id"})});
    notes.PUT("/:id", {Reply("notes-update", {"id"})});
    api.GET("/files/stream", {Reply("stream-get")});
    api.HEAD("/files/stream", {Reply("stream-head")});
    api.GET("/files/stream-ticket", {Reply("ticket")});
    api.GET("/a/b/c", {Reply("abc")});
    api.GET("/a/:x/d", {Reply("axd", {"x"})});
    api.GET("/users/:id/files/*rest", {Reply("user-files", {"id", "rest"})});
    router_.Group("").Any("/webdav", {Reply("dav", {"path"})});
    router_.Group("").Any("/webdav/*path", {Reply("dav", {"path"})});
    router_.NoRoute([](Context& c) {
      c.Writer().WriteHeader(299);
      (void)c.Writer().Write("fallback");
    });
  }
  Router router_;
};

TEST_F(RouterTest, Dispatch) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  // Each case gives method, target, status and body; redirect bodies are not compared.
  // "/api/a/b/d" first enters the static b node from "/a/b/c", fails on d and backtracks to :x.
  // "OPTIONS *" has no leading slash, so neither matching nor redirect applies and it reaches the
  // fallback.
  const Case cases[] = {
      {"GET", "/healthz", 200, "health"},
      {"GET", "/", 200, "root"},
      {"GET", "/api/notes", 200, "notes-list"},
      {"POST", "/api/notes", 200, "notes-create"},
      // A static segment beats a parameter.
      {"GET", "/api/notes/search", 200, "notes-search"},
      {"GET", "/api/notes/42", 200, "notes-get id=42"},
      {"GET", "/api/notes/a%20b", 200, "notes-get id=a b"},  // decoded path
      {"PUT", "/api/notes/7", 200, "notes-update id=7"},
      {"GET", "/api/notes/42/extra", 299, "fallback"},
      // Backtracking: "b" is static but only the parameter route goes on.
      {"GET", "/api/a/b/c", 200, "abc"},
      {"GET", "/api/a/b/d", 200, "axd x=b"},
      {"GET", "/api/a/z/d", 200, "axd x=z"},
      {"GET", "/api/files/stream", 200, "stream-get"},
      {"GET", "/api/files/stream-ticket", 200, "ticket"},
      {"GET", "/api/users/3/files/x/y.txt", 200, "user-files id=3 rest=/x/y.txt"},
      {"GET", "/api/users/3/files/", 200, "user-files id=3 rest=/"},
      // Catch-all, including the empty rest; Any() takes every method.
      {"PROPFIND", "/webdav", 200, "dav path="},
      {"PROPFIND", "/webdav/", 200, "dav path=/"},
      {"OPTIONS", "/webdav/a/b", 200, "dav path=/a/b"},
      {"MKCOL", "/webdav/new%20dir/", 200, "dav path=/new dir/"},
      {"GET", "/webdav/f.txt", 200, "dav path=/f.txt"},
      {"LOCK", "/webdav/f.txt", 200, "dav path=/f.txt"},
      {"BREW", "/webdav/pot", 200, "dav path=/pot"},  // outside the known methods too
      // No 405: a path known for other methods goes to the fallback.
      {"DELETE", "/api/notes", 299, "fallback"},
      {"POST", "/healthz", 299, "fallback"},
      // HEAD is not GET.
      {"HEAD", "/healthz", 299, "fallback"},
      {"HEAD", "/api/notes", 299, "fallback"},
      {"HEAD", "/api/files/stream", 200, "stream-head"},
      {"OPTIONS", "/api/notes", 299, "fallback"},
      {"GET", "/nothing/here", 299, "fallback"},
      {"GET", "/api/notes/", 301, ""},  // redirect, checked below
      {"BREW", "/healthz", 299, "fallback"},
      {"OPTIONS", "*", 299, "fallback"},
  };
  for (const Case& c : cases) {
    testing::Recorder rec = Serve(router_, c.method, c.target);
    EXPECT_EQ(rec.status, c.status) << c.method << " " << c.target;
    if (c.status != 301) {
      EXPECT_EQ(rec.body, c.body) << c.method << " " << c.target;
    }
  }
}

TEST_F(RouterTest, TrailingSlashRedirect) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string location;
  };
  // "/api/users/3/files" is redirected by adding the slash, because with the slash the catch-all
  // matches an empty rest. "BREW /webdav/x" is found in the Any tree, so no Location header is
  // set.
  const Case cases[] = {
      {"GET", "/healthz/", 301, "/healthz"},
      {"GET", "/api/notes/", 301, "/api/notes"},
      {"GET", "/api/notes/?q=a+b&x=%2F", 301, "/api/notes?q=a+b&x=%2F"},
      {"GET", "/api/notes/42/", 301, "/api/notes/42"},
      {"GET", "/api/notes/a%20b/", 301, "/api/notes/a%20b"},
      {"POST", "/api/notes/", 307, "/api/notes"},
      {"PUT", "/api/notes/7/?v=1", 307, "/api/notes/7?v=1"},
      {"GET", "/api/users/3/files", 301, "/api/users/3/files/"},
      {"BREW", "/webdav/x", 200, ""},  // matched by the catch-all, no redirect
  };
  for (const Case& c : cases) {
    testing::Recorder rec = Serve(router_, c.method, c.target);
    EXPECT_EQ(rec.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(rec.HeaderValue("Location"), c.location) << c.method << " " << c.target;
  }
  // Only for the same method: DELETE has no /api/notes route at all.
  EXPECT_EQ(Serve(router_, "DELETE", "/api/notes/").status, 299);
  // HEAD has a tree of its own, for the stream and webdav routes, but no /healthz in it, and the
  // Any tree lacks it too, so no redirect is offered.
  EXPECT_EQ(Serve(router_, "HEAD", "/healthz/").status, 299);
}

// Without NoRoute the router answers with its own text/plain 404.
TEST(RouterNoRouteTest, DefaultIsPlain404) {
  Router r(Quiet());
  r.Handle("GET", "/x", {Reply("x")});
  testing::Recorder rec = Serve(r, "GET", "/y");
  EXPECT_EQ(rec.status, 404);
  EXPECT_EQ(rec.body, "404 page not found");
  EXPECT_EQ(rec.HeaderValue("Content-Type"), "text/plain");
}

// The trace records which chain elements ran. Group filters come first in nesting order, then the
// route's own elements, with the handler last.
TEST(RouterChainTest, FiltersRunInOrderUntilAbort) {
  Router r(Quiet());
  std::vector<std::string> trace;
  auto step = [&](std::string name) {
    return [&trace, name](Context&) { trace.push_back(name); };
  };
  // Without the expected header the gate aborts with 401; otherwise it stores the user id for the
  // handler to read.
  auto gate = [&](Context& c) {
    trace.push_back("gate");
    if (c.Req().Header("Authorization") != "ok") c.AbortWithError(401, "authentication required");
    else c.Set("user_id", std::int64_t{9});
  };
  RouteGroup api = r.Group("/api", {step("outer")});
  RouteGroup secured = api.Group("/secure", {gate});
  secured.GET("/me", {step("inner"), [&](Context& c) {
                        trace.push_back("handler");
                        const std::int64_t* id = c.GetAs<std::int64_t>("user_id");
                        c.JSON(200, boost::json::object{{"user_id", id ? *id : -1}});
                      }});

  // Denied request: the gate's abort stops the chain, so the inner step and the handler never run.
  auto denied = testing::NewRequest("GET", "/api/secure/me");
  testing::Recorder rec;
  r.ServeHTTP(*denied, rec);
  EXPECT_EQ(rec.status, 401);
  EXPECT_EQ(rec.body, R"({"error":"authentication required"})");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "gate"}));

  trace.clear();
  auto allowed = testing::NewRequest("GET", "/api/secure/me", "", {{"Authorization", "ok"}});
  testing::Recorder rec2;
  r.ServeHTTP(*allowed, rec2);
  EXPECT_EQ(rec2.status, 200);
  EXPECT_EQ(rec2.body, R"({"user_id":9})");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "gate", "inner", "handler"}));

  // Values belong to one request.
  auto again = testing::NewRequest("GET", "/api/secure/me", "", {{"Authorization", "ok"}});
  testing::Recorder rec3;
  r.ServeHTTP(*again, rec3);
  EXPECT_EQ(rec3.body, R"({"user_id":9})");
}

// A body of total bytes handed out in reads of at most 4 KiB, counting what
// was taken.
class CountingBody final : public BodyReader {
 public:
  // Each read hands out the smallest of 4 KiB, the caller's buffer size and what is left; once
  // total is handed out, every read returns 0. taken sums all reads, so a case can bound how much
  // the server pulled.
  CountingBody(std::size_t total, std::size_t* taken) : left_(total), taken_(taken) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    const std::size_t k = std::min({n, left_, std::size_t{4096}});
    std::memset(buf, 'x', k);
    left_ -= k;
    *taken_ += k;
    return k;
  }

 private:
  std::size_t left_;
  std::size_t* taken_;
};

// Three routes behind the same gate differ only in BodyLimit: a 100-byte buffered cap, the
// default, and an explicit streamed limit. echo_size reads up to 1 GiB and answers with the size
// it got.
TEST(RouterBodyLimitTest, CapsEachRoute) {
  Router r(Quiet());
  std::vector<std::string> trace;
  auto gate = [&](Context& c) {
    trace.push_back("gate");
    if (c.Req().Header("Authorization") != "ok") c.AbortWithError(401, "authentication required");
  };
  auto echo_size = [&](Context& c) {
    trace.push_back("handler");
    auto body = c.Req().ReadAllBody(std::size_t{1} << 30);
    (void)c.Writer().Write(body ? std::to_string(body->size()) : body.error().message());
  };
  r.Group("/small", {gate}).POST("", {echo_size}, BodyLimit::Buffered(100));
  r.Group("/default", {gate}).POST("", {echo_size});
  r.Group("/upload", {gate}).POST("", {echo_size}, BodyLimit::Streamed());

  struct Case {
    std::string name;
    std::string path;
    std::size_t size;
    bool announced;  // Content-Length sent, else the body comes chunked
    std::string auth;
    int status;
    std::string body;
    std::vector<std::string> trace;
    std::size_t max_taken;  // body bytes the server may read
  };
  const std::string too_large = R"({"error":"http: request body too large"})";
  // max_taken bounds the bytes read. It is 0 when the request must be refused before reading, and
  // 100 + 16384 for the chunked overflow, which allows reading past the cap before it is noticed.
  // The announced 101-byte case is refused before the gate, so its trace is empty. The
  // refusing-filter case reads nothing because buffering waits for the handler. 3 << 20 is 3145728
  // bytes.
  const Case cases[] = {
      {"announced over the cap: refused before any filter", "/small", 101, true, "ok", 413, too_large, {}, 0},
      {"chunked over the cap: refused once it is passed", "/small", 1 << 20, false, "ok", 413, too_large, {"gate"},
       100 + 16384},
      {"announced at the cap", "/small", 100, true, "ok", 200, "100", {"gate", "handler"}, 100},
      {"chunked at the cap", "/small", 100, false, "ok", 200, "100", {"gate", "handler"}, 100},
      {"a refusing filter costs no read", "/small", 1 << 20, false, "", 401,
       R"({"error":"authentication required"})", {"gate"}, 0},
      {"streamed route takes any size", "/upload", 3 << 20, false, "ok", 200, "3145728", {"gate", "handler"},
       3 << 20},
      {"streamed route, announced", "/upload", 3 << 20, true, "ok", 200, "3145728", {"gate", "handler"}, 3 << 20},
      {"by default the handler reads", "/default", 3 << 20, true, "ok", 200, "3145728", {"gate", "handler"},
       3 << 20},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    trace.clear();
    std::size_t taken = 0;
    // The request is built directly so each case chooses whether Content-Length is set; without it
    // the body arrives as if chunked.
    Request req("POST", tc.path);
    if (!tc.auth.empty()) req.Headers().Add("Authorization", tc.auth);
    if (tc.announced) req.SetContentLength(tc.size);
    req.SetBody(std::make_unique<CountingBody>(tc.size, &taken));
    testing::Recorder rec;
    r.ServeHTTP(req, rec);
    EXPECT_EQ(rec.status, tc.status);
    EXPECT_EQ(rec.body, tc.body);
    EXPECT_EQ(trace, tc.trace);
    EXPECT_LE(taken, tc.max_taken);
  }
}

// error_log goes to a memory stream so the recovery messages can be checked once the router is
// gone.
TEST(RouterRecoveryTest, PanicAnswers500) {
  char* err_text = nullptr;
  std::size_t err_size = 0;
  std::FILE* err = open_memstream(&err_text, &err_size);
  ASSERT_NE(err, nullptr);
  Router::Options o = Quiet();
  o.error_log = err;
  {
    Router r(o);
    bool after = false;
    // The first element only sets a header, the second throws, and the third must never run. The
    // expected answer is a 500 with an empty body and no dropped connection.
    r.Handle("GET", "/boom", {[](Context& c) { c.Writer().Header().Set("X-Partial", "1"); },
                              [](Context&) { throw std::runtime_error("handler exploded"); },
                              [&](Context&) { after = true; }});
    // Throws a non-std exception after the header and part of the body went out. The status stays
    // 200, the connection is marked aborted, and the log shows "unknown exception".
    r.Handle("GET", "/late", {[](Context& c) {
               c.Writer().WriteHeader(200);
               (void)c.Writer().Write("part");
               throw 42;
             }});
    r.Handle("GET", "/ok", {Reply("ok")});

    testing::Recorder rec = Serve(r, "GET", "/boom");
    EXPECT_EQ(rec.status, 500);
    EXPECT_EQ(rec.body, "");
    EXPECT_FALSE(rec.aborted);
    EXPECT_FALSE(after);

    // Once the answer has begun, the connection is cut instead.
    testing::Recorder late = Serve(r, "GET", "/late");
    EXPECT_EQ(late.status, 200);
    EXPECT_TRUE(late.aborted);

    // A broken connection gets nothing more.
    auto req = testing::NewRequest("GET", "/boom");
    // A writer already marked broken receives no header at all from the recovery.
    testing::Recorder gone;
    gone.broken = true;
    r.ServeHTTP(*req, gone);
    EXPECT_FALSE(gone.wrote_header);

    // The router keeps serving after each recovered exception.
    EXPECT_EQ(Serve(r, "GET", "/ok").body, "ok");
  }
  // The Router's scope ended above, so closing the stream here publishes the whole log into
  // err_text and err_size.
  std::fclose(err);
  std::string log(err_text, err_size);
  std::free(err_text);
  EXPECT_NE(log.find("[Recovery] "), std::string::npos) << log;
  // The expected text follows the layout Recover builds: the message, then the exception type, the
  // method and the quoted path.
  EXPECT_NE(log.find(" panic recovered:\nhandler exploded\nexception std::runtime_error while serving GET \"/boom\"\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("unknown exception"), std::string::npos) << log;
}

// Reads everything written to a memory stream.
class MemFile {
 public:
  // open_memstream updates data_ and size_ only on flush or close, so Text flushes first; the
  // destructor closes the stream before freeing the buffer.
  MemFile() : f_(open_memstream(&data_, &size_)) {}
  ~MemFile() {
    if (f_) std::fclose(f_);
    std::free(data_);
  }
  std::FILE* get() { return f_; }
  std::string Text() {
    std::fflush(f_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* f_;
};

// Two requests must give exactly two lines. The first target's query must not appear, and the
// client address "[::1]:5000" is logged as "::1". The fallback rewrites the path to "/", yet the
// line shows "/no/such" because ServeHTTP copied the path before dispatch. With the default delay
// of zero each line is written at once, so reading the stream right after is enough.
TEST(RouterLogTest, AccessLogLinePerRequest) {
  MemFile access;
  Router::Options o = Quiet();
  o.access_log = access.get();
  Router r(o);
  r.Handle("GET", "/healthz", {Reply("ok")});
  r.NoRoute([](Context& c) {
    c.Req().SetPath("/");  // a fallback may rewrite the path
    c.Status(404);
  });
  auto req = testing::NewRequest("GET", "/healthz?secret=1", "", {}, "[::1]:5000");
  testing::Recorder rec;
  r.ServeHTTP(*req, rec);
  auto miss = testing::NewRequest("POST", "/no/such?x=y", "", {}, "10.0.0.2:1");
  testing::Recorder rec2;
  r.ServeHTTP(*miss, rec2);

  std::string log = access.Text();
  EXPECT_NE(log.find(" | 200 | "), std::string::npos) << log;
  EXPECT_NE(log.find(" |             ::1 | GET      \"/healthz\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" | 404 | "), std::string::npos) << log;
  EXPECT_NE(log.find(" |        10.0.0.2 | POST     \"/no/such\"\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

// In debug mode the warning and one line per route appear, padded on the right to 6 and 25
// columns. The group route counts 2 handlers because its group filter is included. A release-mode
// router writes nothing to its stream.
TEST(RouterLogTest, DebugModeListsRoutes) {
  MemFile debug;
  Router::Options o = Quiet();
  o.release_mode = false;
  o.debug_out = debug.get();
  Router r(o);
  r.Handle("GET", "/healthz", {Reply("ok")});
  r.Group("/api", {Reply("filter")}).POST("/notes", {Reply("create")});
  std::string text = debug.Text();
  EXPECT_NE(text.find("[ORVENTA-debug] [WARNING] Running in \"debug\" mode."), std::string::npos) << text;
  EXPECT_NE(text.find("[ORVENTA-debug] GET    /healthz                  --> 1 handlers\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[ORVENTA-debug] POST   /api/notes                --> 2 handlers\n"), std::string::npos) << text;

  MemFile quiet;
  Router::Options q = Quiet();
  q.debug_out = quiet.get();
  Router release(q);
  release.Handle("GET", "/healthz", {Reply("ok")});
  EXPECT_EQ(quiet.Text(), "");
}

// The threadsafe style re-executes the test binary for each death check. Registering the same
// parameter under PUT is fine because each method has its own tree; only the third registration,
// in the GET tree, conflicts.
TEST(RouterDeathTest, ConflictsAbortStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Router r(Quiet());
        r.Handle("GET", "/x", {Reply("a")});
        r.Handle("GET", "/x", {Reply("b")});
      },
      "registered twice");
  EXPECT_DEATH(
      {
        Router r(Quiet());
        r.Handle("GET", "/n/:id", {Reply("a")});
        r.Handle("PUT", "/n/:id", {Reply("a")});  // other method: fine
        r.Handle("GET", "/n/:name/x", {Reply("b")});
      },
      "conflicts with parameter :id");
  EXPECT_DEATH(
      {
        Router r(Quiet());
        r.Handle("GET", "/f/*path/more", {Reply("a")});
      },
      "catch-all must be the last segment");
  EXPECT_DEATH(
      {
        Router r(Quiet());
        r.Handle("GET", "no-slash", {Reply("a")});
      },
      "must begin with");
}

// Vector equality also checks the order in which the methods are listed.
TEST(RouterAnyTest, AnyMethods) {
  const std::vector<std::string> want = {"GET",   "POST",  "PUT",     "PATCH",    "HEAD",      "OPTIONS",
                                         "DELETE", "CONNECT", "TRACE", "PROPFIND", "PROPPATCH", "MKCOL",
                                         "COPY",  "MOVE",  "LOCK",    "UNLOCK"};
  EXPECT_EQ(Router::AnyMethods(), want);
}

}  // namespace
}  // namespace orventa::http
