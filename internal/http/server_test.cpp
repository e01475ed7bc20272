/*
 * Runs a real Server on a loopback port and checks its answers byte for byte, through raw sockets
 * rather than an HTTP library. SetUp writes a temporary file, registers the routes on a Router and
 * runs ListenAndServe on its own thread with port 0, then waits for Port(); TearDown opens the
 * gate, shuts down and joins. The blocking Client writes request bytes as given and parses answers
 * by Content-Length, chunked framing or connection close, keeping surplus bytes buffered so
 * pipelined answers are read in turn. Handlers report what they saw through the fixture's mutex,
 * condition variable and strings, and Gate holds a handler in mid-request.
 */
#include "internal/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/router.h"

namespace orventa::http {
namespace {

using namespace std::chrono_literals;

// A plain blocking TCP client that speaks just enough HTTP/1.1.
class Client {
 public:
  // One parsed answer. Headers keep their order and any duplicates, and lookups ignore case
  // through EqualFold.
  struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Gives the first matching header's value, or an empty string when there is none; Has tells an
    // absent header from an empty one.
    std::string Header(std::string_view name) const {
      for (const auto& [k, v] : headers) {
        if (EqualFold(k, name)) return v;
      }
      return {};
    }
    bool Has(std::string_view name) const {
      for (const auto& [k, v] : headers) {
        if (EqualFold(k, name)) return true;
      }
      return false;
    }
  };

  // Connects as it is built, to the IPv4 loopback or to ::1 when ipv6 is set. A failure only
  // leaves Connected() false, so tests assert on it, or skip in the IPv6 case.
  explicit Client(unsigned short port, bool ipv6 = false) {
    if (ipv6) {
      fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      addr.sin6_addr = in6addr_loopback;
      // fd_ is checked before connecting here, so a host without IPv6 sockets reports not
      // connected.
      connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      return;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Closing the descriptor in the destructor is how several tests drop a connection abruptly, with
  // unread bytes left behind.
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }

  // Sends everything it can; false when the server stopped taking bytes.
  bool Send(std::string_view data) {
    // send may take only part of the data, so the rest is resent until none is left. MSG_NOSIGNAL
    // turns a send to a closed peer into an error return instead of a SIGPIPE that would end the
    // test process.
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Shuts both directions but keeps the descriptor until the destructor; the server sees the end
  // of input in mid-body.
  void Close() { ::shutdown(fd_, SHUT_RDWR); }

  // Reads one response; nullopt when the connection ends first.
  std::optional<Response> Read(bool head_request = false) {
    std::size_t end;
    // Gathers bytes until the blank line that ends the head; whatever follows it (a body or the
    // next pipelined answer) stays in buf_.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Response r;
    // The head keeps its last CRLF (end + 2), so every field line, the last one included, ends in
    // CRLF for the loop below; the erase drops the head together with its blank line.
    std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 200" is the 12-character minimum; any other status line, an HTTP/1.0 one included,
    // yields nullopt.
    if (status_line.size() < 12 || status_line.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
    // The three digits after "HTTP/1.1 ", e.g. "HTTP/1.1 404 Not Found" gives 404.
    r.status = std::stoi(status_line.substr(9, 3));
    for (std::size_t pos = line_end + 2; pos < head.size();) {
      std::size_t next = head.find("\r\n", pos);
      std::string line = head.substr(pos, next - pos);
      std::size_t colon = line.find(':');
      // The value is the rest of the line after the first colon, with its leading spaces stripped
      // below.
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = next + 2;
    }
    // Answers without a body: HEAD answers (the caller must say so, since they carry a
    // Content-Length yet no bytes), 1xx such as 100 Continue, 204 and 304.
    if (head_request || r.status < 200 || r.status == 204 || r.status == 304) return r;
    // Each chunk is a hex size line, the data and a CRLF; the zero-size chunk ends the body, and
    // Need(size + 2) then takes just the final CRLF. Example: "0\r\n\r\n" reads size 0, consumes
    // the last two bytes and returns.
    if (r.Header("Transfer-Encoding") == "chunked") {
      for (;;) {
        std::size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return std::nullopt;
        }
        // Base 16: "1388" is 5000 bytes.
        std::size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
        buf_.erase(0, le + 2);
        if (!Need(size + 2)) return std::nullopt;
        r.body.append(buf_, 0, size);
        buf_.erase(0, size + 2);
        if (size == 0) return r;
        // Counts non-empty chunks over every answer read on this client, so a test can see that a
        // streamed body came in more than one piece.
        ++chunks_;
      }
    }
    // A declared length is taken exactly, and the bytes after it stay buffered for the next Read.
    if (r.Has("Content-Length")) {
      std::size_t n = std::stoul(r.Header("Content-Length"));
      if (!Need(n)) return std::nullopt;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    // Neither length nor chunking: the body runs until the server closes, as with an HTTP/1.0
    // answer of unknown length, so everything received is the body.
    while (Fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // True when the server has closed the connection (and sent nothing more).
  bool ServerClosed() { return buf_.empty() && !Fill(); }

  std::size_t Chunks() const { return chunks_; }

  // Waits until the bytes received so far hold text; false when the
  // connection ends first.
  bool Await(std::string_view text) {
    while (buf_.find(text) == std::string::npos) {
      if (!Fill()) return false;
    }
    return true;
  }

 private:
  // One recv of up to 64 KiB, appended to buf_. End of stream and error both give false, and
  // callers treat either as the connection ending.
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  // Blocks until at least n bytes are buffered; false when the connection ends first.
  bool Need(std::size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
  // Bytes received and not yet consumed, kept across Read calls; this is where pipelined answers
  // wait.
  std::string buf_;
  std::size_t chunks_ = 0;
};

// n bytes cycling through the values 0 to 250, shifted by seed, so bodies of different seeds
// differ and a lost or moved byte shows. Example: Pattern(3, 250) gives 250, 0, 1.
std::string Pattern(std::size_t n, std::size_t seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + seed) % 251);
  return s;
}

// XORs in each byte, then multiplies, wrapping at 32 bits. Passing an earlier result as h
// continues the hash, so Checksum(b, Checksum(a)) equals the hash of a followed by b; /sum
// computes it the same way over its pieces, so piece sizes do not change the result.
std::uint32_t Checksum(std::string_view s, std::uint32_t h = 2166136261u) {
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// Lets a test hold a handler and learn when it started and ended.
class Gate {
 public:
  // Marks the handler as started and wakes WaitStarted, then holds it until Open. Both waits share
  // one condition variable, hence notify_all.
  void Enter() {
    std::unique_lock lock(mu_);
    started_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Records that the handler has written its answer; read through Finished.
  void Leave() {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  void WaitStarted() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }
  // Releases every held handler. It is never closed again, so any later Enter passes straight
  // through; TearDown calls it so that a held handler cannot keep Shutdown waiting.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool open_ = false;
  bool finished_ = false;
};

// Each test gets a fresh server, router and file. Subclasses change only Limits().
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp replaces the XXXXXX in place with a unique name and opens the file.
    char path[] = "/tmp/orventa-http-test-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    file_path_ = path;
    // 1 MiB of pattern followed by "tail!!!", so the 7 bytes at offset 1048576 can be recognized.
    file_data_ = Pattern(1 << 20, 7) + "tail!!!";
    ASSERT_EQ(::write(fd, file_data_.data(), file_data_.size()), static_cast<ssize_t>(file_data_.size()));
    ::close(fd);

    Router::Options o;
    o.release_mode = true;
    o.access_log = nullptr;
    o.error_log = nullptr;
    router_ = std::make_unique<Router>(o);
    Routes();
    // Port 0 lets the system choose one. The handler forwards to the router, and the instant test
    // asks the router which routes were registered with HandleInstant.
    server_ = std::make_unique<Server>(
        ":0", [this](Request& req, ResponseWriter& w) { router_->ServeHTTP(req, w); }, Limits(),
        [this](std::string_view method, std::string_view target) { return router_->Instant(method, target); });
    // The serving thread records its id because ListenAndServe's caller runs one event loop
    // itself; /instant compares against it as well as against the loop thread name. SetUp then
    // polls, since Port() is 0 until listening has bound.
    serve_thread_ = std::thread([this] {
      loop_thread_ = std::this_thread::get_id();
      serve_result_ = server_->ListenAndServe();
    });
    while (server_->Port() == 0) std::this_thread::sleep_for(1ms);
    port_ = server_->Port();
  }

  void TearDown() override {
    // The gate is opened first so a held /wait handler can end. Shutdown then waits for it, and
    // the serving thread is joined only if the test has not joined it already.
    gate_.Open();
    (void)server_->Shutdown(10s);
    if (serve_thread_.joinable()) serve_thread_.join();
    server_.reset();
    ::unlink(file_path_.c_str());
  }

  // Virtual so ServerShortDeadlineTest can shorten one deadline; SetUp runs after construction, so
  // the override is reached.
  virtual ServerLimits Limits() const { return {}; }

  void Routes() {
    router_->Handle("GET", "/hello", {[](Context& c) { (void)c.Writer().Write("hello"); }});
    // Tells which thread answered: an event loop or a worker.
    router_->HandleInstant("GET", "/instant", {[this](Context& c) {
                             // An empty start keeps a failed name lookup from matching the loop
                             // name.
                             char name[32] = "";
                             ::pthread_getname_np(::pthread_self(), name, sizeof name);
                             // "loop" when the handler runs on ListenAndServe's own thread or on
                             // one the server named as an event loop; otherwise it ran on a
                             // worker.
                             const bool loop = std::this_thread::get_id() == loop_thread_.load() ||
                                               std::string_view(name) == kLoopThreadName;
                             (void)c.Writer().Write(loop ? "loop" : "worker");
                           }});
    router_->HandleInstant("GET", "/instant-big", {[](Context& c) {
                             // n is the pattern seed, so the 256 KiB answers to pipelined requests
                             // differ from one another.
                             const auto n = static_cast<std::size_t>(std::stoul(c.DefaultQuery("n", "0")));
                             (void)c.Writer().Write(Pattern(256 << 10, n));
                           }});
    router_->Handle("GET", "/ip", {[](Context& c) { (void)c.Writer().Write(c.ClientIP()); }});
    // Reads the body in pieces (of 1000 bytes unless ?piece= says) and
    // reports what it got.
    router_->Handle("POST", "/sum", {[this](Context& c) {
                      // The buffer size sets how much each ReadBody call may take; 262144 makes
                      // reads large enough to go from the socket straight into this buffer.
                      std::string piece(std::stoul(c.DefaultQuery("piece", "1000")), '\0');
                      std::uint64_t bytes = 0;
                      std::uint64_t pieces = 0;
                      std::uint32_t sum = 2166136261u;
                      for (;;) {
                        Result<std::size_t> n = c.Req().ReadBody(piece.data(), piece.size());
                        // On a failed read the handler stores the error and the state of the
                        // context under mu_, notifies the waiting test, and then answers 400,
                        // which a departed client never sees.
                        if (!n) {
                          {
                            std::lock_guard lock(mu_);
                            read_error_ = n.error().message();
                            Status end = c.Ctx().Err();
                            // A succeeding Err() means the context had not ended; otherwise its
                            // message, such as "context canceled", is kept.
                            ctx_end_ = end ? "still live" : end.error().message();
                          }
                          cv_.notify_all();
                          c.Error(400, n.error().message());
                          return;
                        }
                        // A read of 0 bytes marks the end of the body.
                        if (*n == 0) break;
                        bytes += *n;
                        ++pieces;
                        sum = Checksum(std::string_view(piece.data(), *n), sum);
                      }
                      (void)c.Writer().Write("bytes=" + std::to_string(bytes) + " pieces=" + std::to_string(pieces) +
                                            " sum=" + std::to_string(sum));
                    }});
    router_->Handle("POST", "/ignore", {[](Context& c) { (void)c.Writer().Write("ignored"); }});
    // 500 writes of 10000 bytes with no declared length, so the answer goes out chunked; it stops
    // at the first failed write.
    router_->Handle("GET", "/big", {[](Context& c) {
                      for (int i = 0; i < 500; ++i) {
                        if (!c.Writer().Write(Pattern(10000, static_cast<std::size_t>(i)))) return;
                      }
                    }});
    // Serves [offset, offset + count) of the test file, by default all of it, with the count read
    // from file_data_ at request time.
    router_->Handle("GET", "/file", {[this](Context& c) {
                      int fd = ::open(file_path_.c_str(), O_RDONLY);
                      std::uint64_t offset = std::stoull(c.DefaultQuery("offset", "0"));
                      std::uint64_t count = std::stoull(c.DefaultQuery("count", std::to_string(file_data_.size())));
                      // Without chunked=1 the length is declared, so the file bytes form the whole
                      // body; with it, "<" is written first so the answer is already streaming
                      // when SendFile runs inside the chunked body.
                      if (c.DefaultQuery("chunked", "") != "1") {
                        c.Writer().Header().Set("Content-Length", std::to_string(count));
                      } else {
                        (void)c.Writer().Write("<");
                      }
                      Status s = c.Writer().SendFile(fd, offset, count);
                      ::close(fd);
                      // ">" follows only a successful send, so the client sees "<", the file range
                      // and ">" exactly.
                      if (s && c.DefaultQuery("chunked", "") == "1") (void)c.Writer().Write(">");
                    }});
    // GET and HEAD are both registered. The HEAD handler writes a body too, which the server must
    // drop while still declaring its length.
    router_->Handle("GET", "/head", {[](Context& c) { (void)c.Writer().Write("abc"); }});
    router_->Handle("HEAD", "/head", {[](Context& c) { (void)c.Writer().Write("abc"); }});
    router_->Handle("GET", "/panic", {[](Context&) { throw std::runtime_error("boom"); }});
    // Held at the gate until Open. Leave comes after the write, so Finished() tells whether the
    // answer had been written when Shutdown returned.
    router_->Handle("GET", "/wait", {[this](Context& c) {
                      gate_.Enter();
                      (void)c.Writer().Write("done");
                      gate_.Leave();
                    }});
    // Two 70000-byte writes with no declared length, so how the body is framed depends on the
    // protocol version.
    router_->Handle("GET", "/stream", {[](Context& c) {
                      (void)c.Writer().Write(Pattern(70000));
                      (void)c.Writer().Write(Pattern(70000, 1));
                    }});
    // Declares 10 bytes but writes only 5.
    router_->Handle("GET", "/short", {[](Context& c) {
                      c.Writer().Header().Set("Content-Length", "10");
                      (void)c.Writer().Write("12345");
                    }});
    // Works until the request's context ends (or 20 s pass), streaming
    // with ?stream=1, and reports how the context ended.
    router_->Handle("GET", "/until-ended", {[this](Context& c) {
                      // "started" is flushed at once so the client's Await can see the handler is
                      // running. The loop ends when the context ends or after 20 s; with stream=1
                      // it writes 64 KiB each round, so once the client is gone the writes fail.
                      const bool stream = c.DefaultQuery("stream", "") == "1";
                      (void)c.Writer().Write("started");
                      (void)c.Writer().Flush();
                      const auto until = std::chrono::steady_clock::now() + 20s;
                      while (!c.Ctx().Done() && std::chrono::steady_clock::now() < until) {
                        if (stream) (void)c.Writer().Write(Pattern(64 * 1024));
                        (void)c.Ctx().SleepFor(stream ? 1ms : 20ms);
                      }
                      // Records how the context ended and wakes WaitContextEnd.
                      Status end = c.Ctx().Err();
                      {
                        std::lock_guard lock(mu_);
                        ctx_end_ = end ? "still live" : end.error().message();
                      }
                      cv_.notify_all();
                    }});
    // Any method under /dav/. The echoed path parameter keeps its leading slash and arrives
    // decoded.
    router_->Group("").Any("/dav/*path", {[](Context& c) {
                              (void)c.Writer().Write(c.Req().Method() + " " + std::string(c.Param("path")));
                            }});
  }

  // Blocks with no timeout until a handler has stored a read error. Tests that run several cases
  // clear it first, since it returns as soon as the string is non-empty.
  std::string WaitReadError() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !read_error_.empty(); });
    return read_error_;
  }

  std::string WaitContextEnd() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !ctx_end_.empty(); });
    return ctx_end_;
  }

  std::unique_ptr<Router> router_;
  std::unique_ptr<Server> server_;
  std::thread serve_thread_;
  Status serve_result_;
  unsigned short port_ = 0;
  // Atomic, because the serving thread writes it while handler threads read it.
  std::atomic<std::thread::id> loop_thread_;
  std::string file_path_;
  std::string file_data_;
  Gate gate_;
  // Guards read_error_ and ctx_end_ only; Gate has a lock of its own.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string read_error_;
  std::string ctx_end_;
};

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Client c(port_);
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r1 = c.Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "hello");
  EXPECT_EQ(r1->Header("Content-Length"), "5");
  EXPECT_TRUE(r1->Has("Date"));
  // Only the handler's own headers and the framing ones appear.
  EXPECT_FALSE(r1->Has("Content-Type"));  // nothing is guessed
  EXPECT_FALSE(r1->Has("Connection"));

  // The same connection serves the next requests, also when they arrive together.
  ASSERT_TRUE(c.Send("GET /ip HTTP/1.1\r\nHost: x\r\n\r\nPROPFIND /dav/a%20b HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r2 = c.Read();
  ASSERT_TRUE(r2);
  // Two requests sent in one write are answered in order on the same connection.
  EXPECT_EQ(r2->body, "127.0.0.1");
  auto r3 = c.Read();
  ASSERT_TRUE(r3);
  // /dav/a%20b gives the path parameter "/a b".
  EXPECT_EQ(r3->body, "PROPFIND /a b");

  // A close request gets "Connection: close" in its answer, and then the server ends the
  // connection.
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto r4 = c.Read();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->Header("Connection"), "close");
  EXPECT_TRUE(c.ServerClosed());
}

// The request after an answer on a kept-alive connection, however its head
// arrives: whole at once, in pieces around a pause, late, or malformed.
TEST_F(ServerTest, NextRequestHowEverItsHeadArrives) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent with a pause between them
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"whole", {"GET /ip HTTP/1.1\r\nHost: x\r\n\r\n"}, 200, "127.0.0.1"},
      {"late", {"", "GET /ip HTTP/1.1\r\nHost: x\r\n\r\n"}, 200, "127.0.0.1"},
      {"split request line", {"GE", "T /ip HTTP/1.1\r\nHost: x\r\n\r\n"}, 200, "127.0.0.1"},
      {"split fields", {"GET /ip HTTP/1.1\r\nHo", "st: x\r\n", "\r\n"}, 200, "127.0.0.1"},
      {"bad head", {"THIS IS NOT HTTP\r\n\r\n"}, 400, "400 Bad Request"},
  };
  // Each case uses a fresh connection and completes one exchange first, so what is tested is the
  // next request. An empty first piece, as in "late", only adds the pause before the real request.
  for (const Case& tc : cases) {
    Client c(port_);
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto first = c.Read();
    ASSERT_TRUE(first) << tc.name;
    EXPECT_EQ(first->body, "hello") << tc.name;
    for (std::size_t i = 0; i < tc.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      if (!tc.pieces[i].empty()) ASSERT_TRUE(c.Send(tc.pieces[i])) << tc.name;
    }
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_EQ(r->body, tc.body) << tc.name;
  }
}

// Requests of instant routes without a body are answered on the event loop,
// in order with the others of the connection, with the same keep-alive and
// close handling.
TEST_F(ServerTest, InstantRoutesAnswerOnTheEventLoop) {
  struct Case {
    const char* name;
    std::string request;
    std::string body;
    bool closes;
  };
  const Case cases[] = {
      {"instant", "GET /instant HTTP/1.1\r\nHost: x\r\n\r\n", "loop", false},
      {"with a query", "GET /instant?probe=1 HTTP/1.1\r\nHost: x\r\n\r\n", "loop", false},
      // A worker that has served a request serves the next ones of its
      // connection too, instant or not.
      {"with a body", "GET /instant HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "worker", false},
      {"escaped path", "GET /instan%74 HTTP/1.1\r\nHost: x\r\n\r\n", "worker", false},
      {"other route", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "hello", false},
  };
  // One request at a time, then all of them pipelined in one write.
  for (bool pipelined : {false, true}) {
    // The requests are joined in every round but sent in one write only when pipelined; otherwise
    // each is sent just before its answer is read.
    Client c(port_);
    std::string all;
    for (const Case& tc : cases) all += tc.request;
    if (pipelined) {
      ASSERT_TRUE(c.Send(all));
    }
    for (const Case& tc : cases) {
      if (!pipelined) {
        ASSERT_TRUE(c.Send(tc.request)) << tc.name;
      }
      auto r = c.Read();
      ASSERT_TRUE(r) << tc.name;
      EXPECT_EQ(r->status, 200) << tc.name;
      EXPECT_EQ(r->body, tc.body) << tc.name;
      EXPECT_FALSE(r->Has("Connection")) << tc.name;
    }
  }
  // Asking for close, or using HTTP/1.0 without keep-alive, ends the connection after an instant
  // answer as well.
  const Case closing[] = {
      {"close", "GET /instant HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "loop", true},
      {"HTTP/1.0", "GET /instant HTTP/1.0\r\n\r\n", "loop", true},
  };
  for (const Case& tc : closing) {
    Client c(port_);
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->body, tc.body) << tc.name;
    EXPECT_EQ(r->Header("Connection"), "close") << tc.name;
    EXPECT_TRUE(c.ServerClosed()) << tc.name;
  }
}

// Instant answers larger than the socket takes at once wait for a client
// that reads late, without a thread, and keep their order.
TEST_F(ServerTest, InstantAnswersWaitForALateReader) {
  Client c(port_);
  std::string requests;
  // 40 answers of 256 KiB each. The /hello added after request 20 puts a worker-served request
  // into the pipeline, so its answer is read right after answer 20.
  constexpr int kRequests = 40;  // 10 MiB of answers
  for (int i = 0; i < kRequests; ++i) {
    requests += "GET /instant-big?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (i == kRequests / 2) requests += "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  ASSERT_TRUE(c.Send(requests));
  // Reading nothing for a while lets the server fill the socket buffers and leave the rest of the
  // answers waiting.
  std::this_thread::sleep_for(300ms);
  // Another client is served meanwhile.
  Client other(port_);
  ASSERT_TRUE(other.Send("GET /instant HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto o = other.Read();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->body, "loop");
  for (int i = 0; i < kRequests; ++i) {
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_TRUE(r->body == Pattern(256 << 10, static_cast<std::size_t>(i))) << i;
    if (i == kRequests / 2) {
      auto hello = c.Read();
      ASSERT_TRUE(hello);
      EXPECT_EQ(hello->body, "hello");
    }
  }
}

TEST_F(ServerTest, ListensOnIPv6Too) {
  Client c(port_, /*ipv6=*/true);
  // A host without ::1 skips the test instead of failing it.
  if (!c.Connected()) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(c.Send("GET /ip HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  // The handler reports the client address in IPv6 form.
  EXPECT_EQ(r->body, "::1");
}

TEST_F(ServerTest, StreamedRequestBody) {
  // 3 MiB, sent separately after the head.
  const std::string body = Pattern(3 << 20);
  Client c(port_);
  ASSERT_TRUE(c.Send("POST /sum HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  ASSERT_TRUE(c.Send(body));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const std::string prefix = "bytes=" + std::to_string(body.size()) + " pieces=";
  ASSERT_EQ(r->body.compare(0, prefix.size(), prefix), 0) << r->body;
  EXPECT_NE(r->body.find(" sum=" + std::to_string(Checksum(body))), std::string::npos);
  // The handler reads at most 1000 bytes a call, so there are at least size / 1000 pieces (3145
  // for 3145728 bytes); stoul stops at the space before " sum=".
  EXPECT_GE(std::stoul(r->body.substr(prefix.size())), body.size() / 1000);

  // The connection stays usable.
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto again = c.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "hello");
}

TEST_F(ServerTest, LargeBodyReadsStopAtTheBodysEnd) {
  // Reads of 256 KiB take the body from the socket straight into the
  // handler's memory; the request sent right behind the body must stay
  // unread for the next exchange, whichever way the bytes arrive.
  const std::string body = Pattern((3 << 20) + 12345, 5);
  const std::string head =
      "POST /sum?piece=262144 HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string next = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> sends;
  };
  // The body arrives with the next request appended to it, or in several writes, including one
  // split 70000 bytes into the body.
  const Case cases[] = {
      {"in one send", {head + body + next}},
      {"head apart", {head, body + next}},
      {"body cut inside", {head + body.substr(0, 70000), body.substr(70000) + next}},
  };
  for (const Case& k : cases) {
    Client c(port_);
    for (const std::string& part : k.sends) ASSERT_TRUE(c.Send(part)) << k.name;
    auto r = c.Read();
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, 200) << k.name;
    EXPECT_NE(r->body.find("bytes=" + std::to_string(body.size()) + " "), std::string::npos) << k.name << ": " << r->body;
    EXPECT_NE(r->body.find(" sum=" + std::to_string(Checksum(body))), std::string::npos) << k.name;
    auto again = c.Read();
    ASSERT_TRUE(again) << k.name;
    EXPECT_EQ(again->body, "hello") << k.name;
  }
}

TEST_F(ServerTest, ClientGoneMidBodyReadInLargeSteps) {
  {
    Client c(port_);
    // 1000000 bytes are declared and 300000 sent before closing, so a large read finds the stream
    // ended mid-body.
    ASSERT_TRUE(c.Send("POST /sum?piece=262144 HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"));
    ASSERT_TRUE(c.Send(Pattern(300000)));
    c.Close();
  }
  EXPECT_EQ(WaitReadError(), "unexpected EOF");
}

TEST_F(ServerTest, ChunkedRequestBody) {
  const std::string a = Pattern(5000);
  const std::string b = Pattern(123456, 3);
  Client c(port_);
  std::string req = "POST /sum HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 0x1388 is 5000, the size of a.
  req += "1388\r\n" + a + "\r\n";
  char hex[16];
  // %zx writes b's size in hex: 123456 gives "1e240".
  std::snprintf(hex, sizeof hex, "%zx", b.size());
  req += std::string(hex) + "\r\n" + b + "\r\n0\r\n\r\n";
  ASSERT_TRUE(c.Send(req));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.substr(0, r->body.find(" pieces")), "bytes=" + std::to_string(a.size() + b.size()));
  // The handler's sum covers a and b as one stream, so chaining Checksum gives the same value.
  EXPECT_NE(r->body.find(" sum=" + std::to_string(Checksum(b, Checksum(a)))), std::string::npos) << r->body;
}

TEST_F(ServerTest, ExpectContinue) {
  Client c(port_);
  // The interim 100 answer comes when the handler begins reading the body, and the client then
  // sends it.
  ASSERT_TRUE(c.Send("POST /sum HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send("hello"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // "bytes=5 pieces=1" is 16 characters.
  EXPECT_EQ(r->body.substr(0, 16), "bytes=5 pieces=1");

  // A handler that never reads gets no "100 Continue" sent for it; the
  // connection then closes since the body's fate is unknown.
  ASSERT_TRUE(c.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto ignored = c.Read();
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->status, 200);
  EXPECT_EQ(ignored->Header("Connection"), "close");
}

TEST_F(ServerTest, UnreadBodyIsDrainedOrConnectionClosed) {
  Client c(port_);
  const std::string small = Pattern(10000);
  // 10000 body bytes that the handler ignores are drained by the server, and the connection is
  // kept: no Connection header, and the next request is served.
  ASSERT_TRUE(c.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10000\r\n\r\n" + small));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored");
  EXPECT_FALSE(r->Has("Connection"));
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");

  // Too much to drain: answered, then closed.
  Client big(port_);
  // 100000000 bytes are declared but only 10000 sent; the answer comes with "Connection: close"
  // rather than after a drain.
  ASSERT_TRUE(big.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" + small));
  auto rb = big.Read();
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->body, "ignored");
  EXPECT_EQ(rb->Header("Connection"), "close");
}

TEST_F(ServerTest, StreamedResponseIsChunked) {
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r->Has("Content-Length"));
  // 500 writes of 10000 bytes give 5000000 bytes.
  ASSERT_EQ(r->body.size(), 5000000u);
  std::string want;
  for (int i = 0; i < 500; ++i) want += Pattern(10000, static_cast<std::size_t>(i));
  EXPECT_TRUE(r->body == want);
  EXPECT_GT(c.Chunks(), 1u);

  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

TEST_F(ServerTest, SendFile) {
  struct Case {
    std::string query;
    std::string want;
    bool chunked;
  };
  // The whole file, an inner range, the 7-byte tail at offset 1048576, and a range inside a
  // chunked answer with its "<" and ">".
  const Case cases[] = {
      {"", file_data_, false},
      {"?offset=3&count=100000", file_data_.substr(3, 100000), false},
      {"?offset=1048576&count=7", "tail!!!", false},
      {"?chunked=1&offset=10&count=200000", "<" + file_data_.substr(10, 200000) + ">", true},
  };
  Client c(port_);
  for (const Case& tc : cases) {
    ASSERT_TRUE(c.Send("GET /file" + tc.query + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.query;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Transfer-Encoding") == "chunked", tc.chunked) << tc.query;
    EXPECT_TRUE(r->body == tc.want) << tc.query << " got " << r->body.size() << " bytes";
  }
}

// Files of several MiB go out with socket options of their own (a cap on
// the unsent bytes, the head held for the first file bytes): whole, in
// part, chunked, and each followed by a small answer on the same
// connection.
TEST_F(ServerTest, SendLargeFile) {
  // A 9 MiB file plus "end" overwrites the same path; file_data_ is replaced as well, since the
  // route takes its default count from it.
  file_data_ = Pattern(9 << 20, 3) + "end";
  {
    int fd = ::open(file_path_.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, file_data_.data(), file_data_.size()), static_cast<ssize_t>(file_data_.size()));
    ::close(fd);
  }
  // Offset 5 and a count of size − 8 leave out the first 5 and the last 3 bytes, the "end".
  const std::string part = "?offset=5&count=" + std::to_string(file_data_.size() - 8);
  struct Case {
    std::string query;
    std::string want;
  };
  const Case cases[] = {
      {"", file_data_},
      {part, file_data_.substr(5, file_data_.size() - 8)},
      {"?chunked=1", "<" + file_data_ + ">"},
  };
  Client c(port_);
  for (const Case& tc : cases) {
    ASSERT_TRUE(c.Send("GET /file" + tc.query + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.query;
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == tc.want) << tc.query << " got " << r->body.size() << " bytes";
    // A small exchange after each large file checks that the connection is in order once the file
    // has been sent.
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto next = c.Read();
    ASSERT_TRUE(next) << tc.query;
    EXPECT_EQ(next->body, "hello") << tc.query;
  }
}

TEST_F(ServerTest, HeadSendsNoBody) {
  Client c(port_);
  ASSERT_TRUE(c.Send("HEAD /head HTTP/1.1\r\nHost: x\r\n\r\n"));
  // head_request stops Read from waiting for the 3 declared bytes.
  auto r = c.Read(/*head_request=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Length"), "3");
  // Had a body been sent, it would now be read as the next response.
  ASSERT_TRUE(c.Send("GET /head HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto g = c.Read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(g->body, "abc");

  // HEAD of a GET-only path is not mapped to GET.
  ASSERT_TRUE(c.Send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  // No body is awaited for the 404 either, because the request was HEAD.
  auto h = c.Read(true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 404);
}

TEST_F(ServerTest, Http10) {
  Client c(port_);
  // HTTP/1.0 needs no Host, and without keep-alive the server closes after the answer.
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.0\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c.ServerClosed());

  // A body of unknown length ends with the connection.
  Client s(port_);
  // With no declared length and no chunking in HTTP/1.0, Read takes everything up to the close as
  // the body.
  ASSERT_TRUE(s.Send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto rs = s.Read();
  ASSERT_TRUE(rs);
  EXPECT_FALSE(rs->Has("Transfer-Encoding"));
  EXPECT_TRUE(rs->body == Pattern(70000) + Pattern(70000, 1));

  // Keep-alive when asked for and the length is known.
  Client k(port_);
  ASSERT_TRUE(k.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto rk = k.Read();
  ASSERT_TRUE(rk);
  EXPECT_EQ(rk->Header("Connection"), "keep-alive");
  // The second request asks nothing about keep-alive and is still answered on the same connection.
  ASSERT_TRUE(k.Send("GET /hello HTTP/1.0\r\n\r\n"));
  auto rk2 = k.Read();
  ASSERT_TRUE(rk2);
  EXPECT_EQ(rk2->body, "hello");
}

TEST_F(ServerTest, BadRequestsAreRefused) {
  struct Case {
    std::string request;
    int status;
  };
  // A garbled request line, a bad escape in the path, a field line without a colon, and a header
  // of about 1.1 MB.
  const Case cases[] = {
      {"THIS IS NOT HTTP\r\n\r\n", 400},
      {"GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& tc : cases) {
    Client c(port_);
    // The send result is ignored, since the server may answer and close before taking the whole
    // request.
    c.Send(tc.request);  // the server may stop reading early
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.request.substr(0, 30);
    EXPECT_EQ(r->status, tc.status) << tc.request.substr(0, 30);
    // Each refusal ends the connection, and a normal client is served afterwards.
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.ServerClosed());
  }
  Client ok(port_);
  ASSERT_TRUE(ok.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = ok.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

// Only 5000 of 1000000 declared bytes arrive before the client leaves; the handler gets
// "unexpected EOF", and serving goes on.
TEST_F(ServerTest, ClientGoneMidBody) {
  {
    Client c(port_);
    ASSERT_TRUE(c.Send("POST /sum HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"));
    ASSERT_TRUE(c.Send(Pattern(5000)));
    c.Close();
  }
  EXPECT_EQ(WaitReadError(), "unexpected EOF");
  Client ok(port_);
  ASSERT_TRUE(ok.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = ok.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, PanicIsAnswered500AndServingGoesOn) {
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /panic HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  // The exception becomes a 500 with an empty body of declared length 0, and the connection is
  // kept.
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->Header("Content-Length"), "0");
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

TEST_F(ServerTest, ShortBodyClosesConnection) {
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  // Read waits for 10 bytes and gets nullopt, because the server ends the connection instead.
  EXPECT_FALSE(r);  // the declared 10 bytes never come; the connection ends
}

TEST_F(ServerTest, ShutdownWaitsForRunningRequest) {
  // An idle connection that has completed one exchange, and a busy one whose handler is held at
  // the gate.
  Client idle(port_);
  ASSERT_TRUE(idle.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.Read());

  Client busy(port_);
  ASSERT_TRUE(busy.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate_.WaitStarted();

  Status shutdown_result;
  bool finished_when_done = false;
  // Shutdown blocks in its own thread while the handler is held; it then records whether the
  // handler had already finished.
  std::thread stopper([&] {
    shutdown_result = server_->Shutdown(30s);
    finished_when_done = gate_.Finished();
  });
  // The idle connection is closed by the shutdown; the busy one is not.
  EXPECT_TRUE(idle.ServerClosed());
  // ListenAndServe returns ErrServerClosed once shutdown begins, while the busy request is still
  // held; new connections are then refused.
  serve_thread_.join();
  EXPECT_TRUE(serve_result_.error().Is(ErrServerClosed));
  EXPECT_FALSE(Client(port_).Connected());

  // Once released, the held request is answered with "Connection: close", and only then does
  // Shutdown return successfully.
  gate_.Open();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->Header("Connection"), "close");
  stopper.join();
  EXPECT_TRUE(shutdown_result);
  EXPECT_TRUE(finished_when_done);
  // Calling ListenAndServe after a shutdown fails at once with ErrServerClosed. TearDown then
  // finds the serving thread already joined.
  EXPECT_TRUE(server_->ListenAndServe().error().Is(ErrServerClosed));
}

TEST_F(ServerTest, ShutdownDeadlinePasses) {
  Client busy(port_);
  ASSERT_TRUE(busy.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate_.WaitStarted();
  // The handler is still held when 50 ms pass, so Shutdown fails; the gate is opened afterwards
  // and the answer still arrives.
  Status s = server_->Shutdown(50ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "context deadline exceeded");
  gate_.Open();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
}

TEST_F(ServerTest, RequestContextEndsWhenClientGoes) {
  {
    Client c(port_);
    ASSERT_TRUE(c.Send("GET /until-ended?stream=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.Await("started"));
    // Leaves mid-answer with unread bytes: the server's next writes fail.
  }
  // The handler's failing writes end its context, and it records "context canceled".
  EXPECT_EQ(WaitContextEnd(), "context canceled");
}

TEST_F(ServerTest, RequestContextEndsWhenShutdownGivesUp) {
  Client busy(port_);
  ASSERT_TRUE(busy.Send("GET /until-ended HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(busy.Await("started"));
  // The /until-ended handler watches its context, so Shutdown giving up after 100 ms ends that
  // context with "context canceled".
  Status s = server_->Shutdown(100ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(WaitContextEnd(), "context canceled");
}

// A body that can no longer arrive whole ends the request's context, so
// whatever the handler began for it stops too.
TEST_F(ServerTest, FailedBodyReadEndsTheRequestContext) {
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    bool close;
    const char* read_error;
  };
  // A client that leaves in mid-body, and a chunk size line "zz" that is not hex, which fails
  // while the connection is still open.
  const Case cases[] = {
      {"client gone", "Content-Length: 1000000", Pattern(5000), true, "unexpected EOF"},
      {"malformed chunk", "Transfer-Encoding: chunked", "10\r\n" + Pattern(16) + "\r\nzz\r\n", false,
       "read request body: bad chunk"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      // Results are cleared between cases, because the wait helpers return on any non-empty value.
      std::lock_guard lock(mu_);
      read_error_.clear();
      ctx_end_.clear();
    }
    Client c(port_);
    ASSERT_TRUE(c.Send("POST /sum HTTP/1.1\r\nHost: x\r\n" + tc.head + "\r\n\r\n"));
    ASSERT_TRUE(c.Send(tc.body));
    if (tc.close) c.Close();
    EXPECT_EQ(WaitReadError(), tc.read_error);
    EXPECT_EQ(WaitContextEnd(), "context canceled");
  }
}

// A server with one deadline cut to a few hundred milliseconds.
template <std::chrono::milliseconds ServerLimits::*Deadline, int Millis>
class ServerShortDeadlineTest : public ServerTest {
 protected:
  // The pointer-to-member argument picks the deadline: <&ServerLimits::body_timeout, 200> gives a
  // 200 ms body timeout with every other limit at its default.
  ServerLimits Limits() const override {
    ServerLimits l;
    l.*Deadline = std::chrono::milliseconds(Millis);
    return l;
  }
};

using ServerBodyTimeoutTest = ServerShortDeadlineTest<&ServerLimits::body_timeout, 200>;

TEST_F(ServerBodyTimeoutTest, StalledBodyEndsTheRequestContext) {
  Client c(port_);
  // 1000 bytes are declared and 100 sent, then nothing, so the 200 ms body deadline fails the
  // read; only a non-empty error is required.
  ASSERT_TRUE(c.Send("POST /sum HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
  ASSERT_TRUE(c.Send(Pattern(100)));
  EXPECT_NE(WaitReadError(), "");
  EXPECT_EQ(WaitContextEnd(), "context canceled");
}

using ServerWriteTimeoutTest = ServerShortDeadlineTest<&ServerLimits::write_timeout, 300>;

// A client that stops reading instant answers loses its connection once the
// write deadline passes without progress.
TEST_F(ServerWriteTimeoutTest, InstantAnswersToAClientThatStopsReading) {
  Client c(port_);
  std::string requests;
  // 60 answers of 256 KiB each.
  constexpr int kRequests = 60;  // 15 MiB of answers, more than the socket buffers hold
  for (int i = 0; i < kRequests; ++i) {
    requests += "GET /instant-big?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  ASSERT_TRUE(c.Send(requests));
  // 1500 ms without reading is five times the 300 ms write deadline.
  std::this_thread::sleep_for(1500ms);
  // Reads whatever got through before the server closed; fewer than all 60 answers must arrive.
  int answers = 0;
  while (c.Read()) ++answers;
  EXPECT_LT(answers, kRequests);
  // The event loop still serves others.
  Client other(port_);
  ASSERT_TRUE(other.Send("GET /instant HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = other.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "loop");
}

using ServerHeadTimeoutTest = ServerShortDeadlineTest<&ServerLimits::head_timeout, 200>;

// Part of a next head sent right after an answer is still bound by the head
// deadline, and one stalled client holds no worker from the others.
TEST_F(ServerHeadTimeoutTest, StalledNextHeadIsClosed) {
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.Read());
  // Part of a next head is sent at once, so the connection is bound by the 200 ms head deadline
  // and not the idle one; the close must come well within 5 s.
  ASSERT_TRUE(c.Send("GET /hel"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ServerClosed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ServerListenTest, PortInUse) {
  // A server built without limits or an instant test, on a port the system chooses.
  Server first("127.0.0.1:0", [](Request&, ResponseWriter&) {});
  std::thread t([&] { (void)first.ListenAndServe(); });
  while (first.Port() == 0) std::this_thread::sleep_for(1ms);
  // The second server uses the first server's bound port, so its bind must fail.
  const std::string addr = "127.0.0.1:" + std::to_string(first.Port());
  Server second(addr, [](Request&, ResponseWriter&) {});
  Status s = second.ListenAndServe();
  ASSERT_FALSE(s);
  // The listen error names the address and the failing step.
  EXPECT_EQ(s.error().message(), "listen tcp " + addr + ": bind: address already in use");
  // Shutdown ends the first server's ListenAndServe, so the thread can be joined.
  EXPECT_TRUE(first.Shutdown(5s));
  t.join();

  // An address with no port also fails to listen.
  Server bad("nonsense", [](Request&, ResponseWriter&) {});
  EXPECT_FALSE(bad.ListenAndServe());
}

}  // namespace
}  // namespace orventa::http
