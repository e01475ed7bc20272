#include "internal/http/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/read.hpp>

#include "internal/http/connection.h"

namespace orventa::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool OutOfDescriptors(const error_code& ec) {
  return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

bool TemporaryAcceptError(const error_code& ec) {
  int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == EINTR || v == ECONNABORTED ||
          v == EPROTO || v == EPERM);
}

// A worker thread with nothing to do for this long ends.
constexpr auto kWorkerIdleExit = std::chrono::seconds(10);
// How long a refused newcomer's input is read and dropped so that it gets
// its 503 instead of a reset; and how many such refusals may linger.
constexpr auto kRefusalLinger = std::chrono::seconds(1);
constexpr std::size_t kMaxLingering = 512;
// How long a worker that has answered a request waits for the next one of
// the same connection before handing it to the event loop. A busy client
// sends it within a fraction of this; serving it on the spot saves two
// thread wake-ups (event loop, then a worker) per request.
constexpr auto kNextHeadWait = std::chrono::milliseconds(10);

constexpr std::string_view kServiceUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
    "Content-Length: 23\r\nConnection: close\r\n\r\n503 Service Unavailable";
// The answer of the rate limiters, for a client over its share of workers.
constexpr std::string_view kTooManyRequests =
    "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json; charset=utf-8\r\nRetry-After: 1\r\n"
    "Content-Length: 46\r\nConnection: close\r\n\r\n{\"error\":\"too many requests, try again later\"}";

// Whom the per-address cap counts: an IPv4 address, or the /64 network of
// an IPv6 one (a single host there commonly holds a whole /64).
std::string AddressKey(const tcp::socket& sock) {
  error_code ec;
  const tcp::endpoint ep = sock.remote_endpoint(ec);
  if (ec) return {};
  const asio::ip::address addr = ep.address();
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  const asio::ip::address_v6 v6 = addr.to_v6();
  if (v6.is_v4_mapped()) {
    const auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
    return std::string(b.begin(), b.end());
  }
  const auto b = v6.to_bytes();
  return std::string(b.begin(), b.begin() + 8) + "/64";
}

}  // namespace


struct ServerState;
struct Conn;

// One event loop thread and what only it touches. Each connection belongs
// to one loop for its life.
struct Loop {
  asio::io_context ioc{1};
  std::list<std::shared_ptr<Conn>> lingering;  // refused newcomers, read until they close
  // Keeps a loop without connections running until the shutdown.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> hold;
};

// One accepted connection. Between requests (waiting for the first byte or
// the rest of a head) it lives on the event loop and costs no thread; once
// a head is complete a worker owns it until the answer is sent. An instant
// request is answered on the event loop; what the socket cannot take at once
// of its answer waits there too (kWriting).
struct Conn : std::enable_shared_from_this<Conn> {
  // kEvicted: closed for a newcomer by another loop, the close itself is
  // on its way to the connection's own loop.
  enum class Stage { kWaiting, kBusy, kWriting, kRefusing, kEvicted, kClosed };

  Conn(ServerState* s, Loop* l, tcp::socket sock, std::uint64_t conn_id)
      : state(s), loop(l), io(std::move(sock)), timer(l->ioc), id(conn_id) {}

  ServerState* const state;
  Loop* const loop;
  ConnectionIO io;
  asio::steady_timer timer;
  std::optional<RequestParser> parser;
  error_code head_error;  // a head that failed to parse, answered by a worker
  const std::uint64_t id;
  // Atomic because a timer that expired just as its stage ended may still
  // look at them on the event loop while a worker owns the connection, and
  // another loop may evict a waiting connection.
  std::atomic<Stage> stage{Stage::kWaiting};
  std::atomic<std::uint64_t> armed{0};  // tells the current timer wait from stale ones
  // The list the connection is in (waiting or writing), if any; under the
  // server's mu.
  std::list<Conn*>* listed = nullptr;
  std::list<Conn*>::iterator listed_at;
  std::string address;    // AddressKey of the peer
  bool counted = false;   // holds a place in the peer's share of workers
};

// Everything the serving threads touch. Worker threads hold it by a shared
// pointer, so it outlives a Server destroyed while a handler is still
// running.
struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(ServeFunc h, ServerLimits l, InstantFunc i) : handler(std::move(h)), instant(std::move(i)), limits(l) {
    for (std::size_t n = 0; n < limits.event_loops; ++n) loops.push_back(std::make_unique<Loop>());
  }

  std::vector<std::unique_ptr<Loop>> loops;  // the first one accepts
  const ServeFunc handler;
  const InstantFunc instant;
  const ServerLimits limits;
  // Parent of every request's context; ended when the server stops waiting
  // for running requests, so their long work stops too.
  const orventa::Context root = orventa::Context::Background();

  // The accepting loop only.
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_backoff;
  std::chrono::milliseconds backoff{0};
  int spare_fd = -1;           // given up to accept and refuse a client when out of descriptors
  std::optional<Error> accept_error;
  std::size_t next_loop = 0;   // the loop the next accepted connection goes to
  std::size_t running_loops = 1;

  // Guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  std::unordered_map<std::uint64_t, Conn*> conns;  // every open connection
  std::uint64_t next_id = 0;
  std::list<Conn*> waiting;    // connections without a running request, longest waiting first
  std::list<Conn*> writing;    // connections whose instant answer waits for the client to take it

  std::atomic<bool> closing_flag{false};
  std::atomic<unsigned short> port{0};

  // Worker pool, guarded by pool_mu.
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::deque<std::shared_ptr<Conn>> jobs;
  // A request waits for a worker and no more threads may start; read
  // without the lock by workers deciding whether to keep their connection.
  std::atomic<bool> starved{false};
  std::size_t threads = 0;
  std::size_t idle_threads = 0;
  bool pool_stop = false;
  // Requests running or queued, by AddressKey; guarded by address_mu, apart
  // from the pool's lock that every hand-off takes.
  std::mutex address_mu;
  std::unordered_map<std::string, std::size_t> per_address;

  // Stops accepting and closes the connections without a running request;
  // with force also shuts the others, so blocked workers wake up.
  void BeginClose(bool force);
};

namespace {

// Ends a connection; called by whoever owns it (its event loop or its worker).
void CloseConn(Conn& c) {
  if (c.stage.exchange(Conn::Stage::kClosed) == Conn::Stage::kClosed) return;
  ServerState& s = *c.state;
  ++c.armed;
  c.timer.cancel();
  // The parser stays: a head read that is being cancelled still uses it.
  std::lock_guard lock(s.mu);
  if (c.listed != nullptr) {
    c.listed->erase(c.listed_at);
    c.listed = nullptr;
  }
  // Leave the table before the descriptor is closed, so a shutdown never
  // touches a number the system has handed out again.
  s.conns.erase(c.id);
  error_code ec;
  c.io.sock.close(ec);
  if (s.conns.empty()) s.cv.notify_all();
}

// Under mu.
void UnlistLocked(Conn& c) {
  if (c.listed != nullptr) {
    c.listed->erase(c.listed_at);
    c.listed = nullptr;
  }
}

void Unpark(Conn& c) {
  std::lock_guard lock(c.state->mu);
  UnlistLocked(c);
}

void ListIn(Conn& c, std::list<Conn*>& list) {
  std::lock_guard lock(c.state->mu);
  if (c.listed == &list) return;
  UnlistLocked(c);
  c.listed_at = list.insert(list.end(), &c);
  c.listed = &list;
}

void Park(Conn& c) {
  c.stage = Conn::Stage::kWaiting;
  ListIn(c, c.state->waiting);
}

// Closes a connection waiting on the event loop (for a head, or for the
// client to take an answer) once d passes without this stage ending.
void Arm(const std::shared_ptr<Conn>& c, std::chrono::milliseconds d) {
  const std::uint64_t mine = ++c->armed;
  c->timer.expires_after(d);
  c->timer.async_wait([c, mine](const error_code& ec) {
    if (ec || c->armed != mine) return;
    if (c->stage != Conn::Stage::kWaiting && c->stage != Conn::Stage::kWriting) return;
    CloseConn(*c);
  });
}

void RunJob(ServerState& s, const std::shared_ptr<Conn>& c);
void ReleaseAddressPlace(ServerState& s, Conn& c);
void WaitNext(const std::shared_ptr<Conn>& c);

// Hands memory freed after a busy spell back to the system. The allocator
// keeps the free memory of every arena for reuse; a server that runs for
// months must not hold the peak of its busiest minute.
void ReleaseFreeMemory() {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t prev = last.load();
  if (now - prev < 5 || !last.compare_exchange_strong(prev, now)) return;
  ::malloc_trim(0);
}

// Under pool_mu.
void UpdateStarved(ServerState& s) {
  const bool starved = s.jobs.size() > s.idle_threads && s.threads >= s.limits.max_workers;
  s.starved.store(starved, std::memory_order_relaxed);
}

void WorkerMain(std::shared_ptr<ServerState> s) {
  std::unique_lock lock(s->pool_mu);
  bool went_idle = false;
  for (;;) {
    if (s->jobs.empty()) {
      if (s->pool_stop) break;
      ++s->idle_threads;
      bool got = s->pool_cv.wait_for(lock, kWorkerIdleExit, [&] { return !s->jobs.empty() || s->pool_stop; });
      --s->idle_threads;
      if (!got) {
        went_idle = true;
        break;
      }
      continue;
    }
    std::shared_ptr<Conn> c = std::move(s->jobs.front());
    s->jobs.pop_front();
    UpdateStarved(*s);
    lock.unlock();
    RunJob(*s, c);
    c.reset();
    lock.lock();
  }
  --s->threads;
  s->pool_cv.notify_all();
  lock.unlock();
  // Fewer workers are needed than a while ago: the load has dropped.
  if (went_idle) ReleaseFreeMemory();
}

// Hands a connection with a complete head to a worker; threads are started
// on demand up to the limit, beyond it the connection waits its turn.
void Submit(ServerState& s, std::shared_ptr<Conn> c) {
  std::unique_lock lock(s.pool_mu);
  s.jobs.push_back(std::move(c));
  UpdateStarved(s);
  if (s.jobs.size() > s.idle_threads && s.threads < s.limits.max_workers) {
    try {
      std::thread(WorkerMain, s.shared_from_this()).detach();
      ++s.threads;
      return;
    } catch (const std::system_error&) {
      if (s.threads == 0) {
        // No thread to run it: drop this client, keep serving the others.
        std::shared_ptr<Conn> dropped = std::move(s.jobs.back());
        s.jobs.pop_back();
        UpdateStarved(s);
        lock.unlock();
        ReleaseAddressPlace(s, *dropped);
        CloseConn(*dropped);
        return;
      }
    }
  }
  s.pool_cv.notify_one();
}

// Takes a place in the peer's share of workers; false when its share is
// used up.
bool TakeAddressPlace(ServerState& s, Conn& c) {
  std::lock_guard lock(s.address_mu);
  std::size_t& n = s.per_address[c.address];
  if (n >= s.limits.max_requests_per_address) {
    if (n == 0) s.per_address.erase(c.address);
    return false;
  }
  ++n;
  c.counted = true;
  return true;
}

void ReleaseAddressPlace(ServerState& s, Conn& c) {
  if (!c.counted) return;
  c.counted = false;
  std::lock_guard lock(s.address_mu);
  auto it = s.per_address.find(c.address);
  if (it != s.per_address.end() && --it->second == 0) s.per_address.erase(it);
}

void RefuseWith(ServerState& s, Loop& l, tcp::socket sock, std::string_view answer);
void ServeInstant(const std::shared_ptr<Conn>& c);

// A complete head without a body, of a request the handler answers at once.
bool Instant(const ServerState& s, const RequestParser& parser) {
  if (!s.instant || !parser.is_done()) return false;
  const auto& msg = parser.get();
  const auto method = msg.method_string();
  const auto target = msg.target();
  return s.instant(std::string_view(method.data(), method.size()), std::string_view(target.data(), target.size()));
}

void OnHead(const std::shared_ptr<Conn>& c, const error_code& ec) {
  Conn::Stage waiting = Conn::Stage::kWaiting;
  if (!c->stage.compare_exchange_strong(waiting, Conn::Stage::kBusy)) return;  // closed or evicted meanwhile
  ++c->armed;
  c->timer.cancel();
  Unpark(*c);
  if (ec) {
    if (!HeadErrorNeedsAnswer(ec)) {
      CloseConn(*c);  // gone, reset or out of time
      return;
    }
    c->head_error = ec;
  } else if (Instant(*c->state, *c->parser)) {
    // Takes no worker, so the per-address share does not count it.
    ServeInstant(c);
    return;
  }
  if (!TakeAddressPlace(*c->state, *c)) {
    // Answered from here, without a worker: the client's own requests may
    // be what holds them all. The socket leaves the connection table and
    // is read for a moment so the answer is not lost to a reset.
    tcp::socket sock = std::move(c->io.sock);
    CloseConn(*c);
    RefuseWith(*c->state, *c->loop, std::move(sock), kTooManyRequests);
    return;
  }
  c->stage = Conn::Stage::kBusy;
  Submit(*c->state, c);
}

void ReadHead(const std::shared_ptr<Conn>& c) {
  c->parser.emplace();
  ResetParser(*c->parser);
  Arm(c, c->state->limits.head_timeout);
  bhttp::async_read_header(c->io.sock, c->io.inbuf, *c->parser,
                           [c](const error_code& ec, std::size_t) { OnHead(c, ec); });
}

// Back from a worker: wait (without a thread) for the next request.
void WaitNext(const std::shared_ptr<Conn>& c) {
  if (c->stage == Conn::Stage::kClosed) return;
  if (c->state->closing_flag.load()) {
    CloseConn(*c);
    return;
  }
  Park(*c);
  if (c->io.inbuf.size() > 0) {  // pipelined
    ReadHead(c);
    return;
  }
  // A waiting connection holds no buffers.
  c->io.inbuf.shrink_to_fit();
  std::string().swap(c->io.body_buf);
  std::string().swap(c->io.head);
  std::string().swap(c->io.out);
  Arm(c, c->state->limits.idle_timeout);
  c->io.sock.async_wait(tcp::socket::wait_read, [c](const error_code& ec) {
    if (c->stage != Conn::Stage::kWaiting) return;
    if (ec) {
      CloseConn(*c);
      return;
    }
    // A head that arrived whole (the usual case) is taken at once, without
    // the asynchronous read and its deadline.
    if (TakeReadyHead(c->io, c->parser, std::chrono::milliseconds(0))) {
      OnHead(c, {});
      return;
    }
    ReadHead(c);
  });
}

void RunJob(ServerState& s, const std::shared_ptr<Conn>& c) {
  if (c->stage == Conn::Stage::kClosed) {
    ReleaseAddressPlace(s, *c);
    return;
  }
  ExchangeResult r;
  if (c->head_error) {
    RefuseHead(c->io, c->head_error, s.limits);
    r.unread_input = true;
  } else {
    // The next request of a busy connection is served on this worker while
    // no other request waits for a worker the pool cannot start; the connection keeps its address's
    // place meanwhile, so the per-address share still bounds the workers
    // one client holds.
    for (;;) {
      r = ServeRequest(c->io, *c->parser, s.handler, s.limits, s.closing_flag, s.root);
      if (!r.keep || s.closing_flag.load() || s.starved.load(std::memory_order_relaxed)) break;
      if (!TakeReadyHead(c->io, c->parser, kNextHeadWait)) break;
    }
  }
  ReleaseAddressPlace(s, *c);
  c->parser.reset();
  if (r.keep) {
    std::lock_guard lock(s.mu);
    // Posted under the lock: a shutdown that begins later still finds it on
    // the event loop and closes it there.
    if (!s.closing) {
      asio::post(c->loop->ioc, [c] { WaitNext(c); });
      return;
    }
  }
  CloseGracefully(c->io.sock, r.unread_input);
  CloseConn(*c);
}

// After an instant answer has been sent: on to the next request, or close.
void AfterInstant(const std::shared_ptr<Conn>& c, ExchangeResult r) {
  ServerState& s = *c->state;
  if (r.keep && !s.closing_flag.load()) {
    WaitNext(c);
    return;
  }
  if (r.unread_input) {
    // Read for a moment, as a refusal is, so the answer is not lost to a reset.
    tcp::socket sock = std::move(c->io.sock);
    CloseConn(*c);
    RefuseWith(s, *c->loop, std::move(sock), {});
    return;
  }
  CloseGracefully(c->io.sock, false);
  CloseConn(*c);
}

// Sends what the socket did not take of an instant answer as the client
// makes room, each wait at most write_timeout, without holding a thread.
void SendRest(const std::shared_ptr<Conn>& c, ExchangeResult r) {
  ConnectionIO& io = c->io;
  const int fd = io.sock.native_handle();
  while (io.out_sent < io.out.size()) {
    const ssize_t n = ::send(fd, io.out.data() + io.out_sent, io.out.size() - io.out_sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      io.out_sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c->stage = Conn::Stage::kWriting;
      ListIn(*c, c->state->writing);
      Arm(c, c->state->limits.write_timeout);
      io.sock.async_wait(tcp::socket::wait_write, [c, r](const error_code& ec) {
        if (c->stage != Conn::Stage::kWriting) return;
        if (ec) {
          CloseConn(*c);
          return;
        }
        SendRest(c, r);
      });
      return;
    }
    CloseConn(*c);  // the client is gone
    return;
  }
  if (c->stage == Conn::Stage::kWriting) {
    ++c->armed;
    c->timer.cancel();
    Unpark(*c);
    c->stage = Conn::Stage::kBusy;
  }
  io.out.clear();
  io.out_sent = 0;
  AfterInstant(c, r);
}

// Serves an instant request on the event loop. The answer goes straight to
// the socket when it takes it whole (nearly always); the rest is kept.
void ServeInstant(const std::shared_ptr<Conn>& c) {
  ServerState& s = *c->state;
  c->stage = Conn::Stage::kBusy;
  c->io.out.clear();
  c->io.out_sent = 0;
  const ExchangeResult r = ServeRequest(c->io, *c->parser, s.handler, s.limits, s.closing_flag, s.root, &c->io.out);
  c->parser.reset();
  SendRest(c, r);
}

// Answers a client with a fixed answer and reads what it sends for a
// moment, so that the answer is not lost to a reset. Runs on l, the loop
// of sock.
void RefuseWith(ServerState& s, Loop& l, tcp::socket sock, std::string_view answer) {
  const int fd = sock.native_handle();
  (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  if (l.lingering.size() >= kMaxLingering) return;  // closed on return
  auto c = std::make_shared<Conn>(&s, &l, std::move(sock), 0);
  c->stage = Conn::Stage::kRefusing;
  auto at = l.lingering.insert(l.lingering.end(), c);
  auto done = [&l, c, at] {
    if (c->stage == Conn::Stage::kClosed) return;
    c->stage = Conn::Stage::kClosed;
    error_code ec;
    c->timer.cancel();
    c->io.sock.close(ec);
    l.lingering.erase(at);
  };
  c->timer.expires_after(kRefusalLinger);
  c->timer.async_wait([done](const error_code&) { done(); });
  c->io.inbuf.reserve(4096);
  struct Reader {
    std::shared_ptr<Conn> c;
    decltype(done) finish;
    void operator()(const error_code& ec, std::size_t) {
      if (c->stage == Conn::Stage::kClosed) return;
      if (ec) {
        finish();
        return;
      }
      c->io.inbuf.clear();
      c->io.sock.async_read_some(c->io.inbuf.prepare(4096), std::move(*this));
    }
  };
  c->io.sock.async_read_some(c->io.inbuf.prepare(4096), Reader{c, done});
}

// Out of descriptors: the spare one makes room to take the clients that
// wait in the backlog, one at a time, and tell them to come back instead of
// leaving them there. False when there is no spare descriptor to give up.
bool ShedWaitingClients(ServerState& s) {
  if (s.spare_fd < 0) return false;
  bool drained = false;  // the backlog is empty: waiting for the next client is no busy loop
  for (int i = 0; i < 1024 && s.spare_fd >= 0; ++i) {
    ::close(s.spare_fd);
    int fd = ::accept4(s.acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    const int accept_errno = errno;
    if (fd >= 0) {
      (void)::send(fd, kServiceUnavailable.data(), kServiceUnavailable.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
    s.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      drained = accept_errno == EAGAIN || accept_errno == EWOULDBLOCK;
      break;
    }
  }
  return drained && s.spare_fd >= 0;
}

// Under mu: makes room for a newcomer by closing the connection that has
// waited longest. It may belong to another loop, which does the closing; it
// leaves the table at once. False when no connection is waiting.
bool EvictLocked(ServerState& s) {
  for (Conn* c : s.waiting) {
    std::shared_ptr<Conn> victim = c->weak_from_this().lock();
    Conn::Stage waiting = Conn::Stage::kWaiting;
    // One whose head has just arrived is busy now: the next one goes.
    if (!victim || !c->stage.compare_exchange_strong(waiting, Conn::Stage::kEvicted)) continue;
    UnlistLocked(*c);
    s.conns.erase(c->id);
    ::shutdown(c->io.sock.native_handle(), SHUT_RDWR);
    asio::post(c->loop->ioc, [victim] { CloseConn(*victim); });
    return true;
  }
  return false;
}

// On the accepting loop; sock belongs to l.
void Admit(ServerState& s, Loop& l, tcp::socket sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  // Workers do their own waiting (with deadlines) on a non-blocking descriptor.
  sock.non_blocking(true, ec);
  std::shared_ptr<Conn> c;
  {
    std::unique_lock lock(s.mu);
    if (s.conns.size() >= s.limits.max_connections && !EvictLocked(s)) {
      lock.unlock();
      asio::post(l.ioc, [&s, &l, refused = std::move(sock)]() mutable {
        RefuseWith(s, l, std::move(refused), kServiceUnavailable);
      });
      return;
    }
    c = std::make_shared<Conn>(&s, &l, std::move(sock), s.next_id++);
    s.conns.emplace(c->id, c.get());
  }
  c->io.remote = RemoteAddress(c->io.sock);
  c->address = AddressKey(c->io.sock);
  // Waiting from now, in the order of arrival, whichever loop it is on.
  Park(*c);
  asio::post(l.ioc, [c] {
    if (c->stage != Conn::Stage::kWaiting) return;  // evicted meanwhile
    if (c->state->closing_flag.load()) {
      CloseConn(*c);
      return;
    }
    ReadHead(c);
  });
}

void Accept(ServerState& s);

void OnAccept(ServerState& s, Loop& l, const error_code& ec, tcp::socket sock) {
  if (s.closing_flag.load()) {
    error_code ignored;
    sock.close(ignored);
    return;
  }
  if (ec) {
    if (OutOfDescriptors(ec) && ShedWaitingClients(s)) {
      // The backlog is empty now: wait for the next client, not a backoff.
      Accept(s);
      return;
    }
    if (TemporaryAcceptError(ec)) {
      s.backoff = s.backoff.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(s.backoff * 2, std::chrono::milliseconds(1000));
      s.accept_backoff->expires_after(s.backoff);
      s.accept_backoff->async_wait([&s](const error_code& wait_ec) {
        if (!wait_ec && !s.closing_flag.load()) Accept(s);
      });
      return;
    }
    s.accept_error = Error("accept tcp: " + LowerFirst(ec.message()));
    s.BeginClose(false);
    return;
  }
  s.backoff = std::chrono::milliseconds(0);
  Admit(s, l, std::move(sock));
  Accept(s);
}

// Connections go to the loops in turn.
void Accept(ServerState& s) {
  Loop& l = *s.loops[s.next_loop++ % s.running_loops];
  s.acceptor->async_accept(l.ioc, [&s, &l](const error_code& ec, tcp::socket sock) {
    OnAccept(s, l, ec, std::move(sock));
  });
}

// On loop l: stops accepting (the accepting loop) and closes the loop's
// connections that are not running a request.
void CloseWaiting(ServerState& s, Loop& l) {
  error_code ec;
  if (&l == s.loops.front().get()) {
    if (s.acceptor) s.acceptor->close(ec);
    if (s.accept_backoff) s.accept_backoff->cancel();
  }
  std::vector<std::shared_ptr<Conn>> mine;
  {
    std::lock_guard lock(s.mu);
    for (const std::list<Conn*>* list : {&s.waiting, &s.writing}) {
      for (Conn* c : *list) {
        if (c->loop != &l) continue;
        if (auto alive = c->weak_from_this().lock()) mine.push_back(std::move(alive));
      }
    }
  }
  for (const auto& c : mine) CloseConn(*c);
  for (auto& c : l.lingering) {
    c->timer.cancel();
    c->io.sock.close(ec);
  }
  l.hold.reset();
}

}  // namespace

void ServerState::BeginClose(bool force) {
  {
    std::lock_guard lock(mu);
    closing = true;
    closing_flag = true;
    if (force) {
      for (auto& [id, c] : conns) ::shutdown(c->io.sock.native_handle(), SHUT_RDWR);
    }
  }
  for (const auto& l : loops) {
    asio::post(l->ioc, [this, lp = l.get()] { CloseWaiting(*this, *lp); });
  }
}

namespace {

Result<tcp::endpoint> ResolveListenAddress(asio::io_context& ioc, const std::string& addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail("listen tcp " + addr + ": address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(port_text, &used);
    if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Fail("listen tcp " + addr + ": unknown port");
  }
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  error_code ec;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<unsigned short>(port));
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port_text, ec);
  if (ec || results.empty()) {
    return Fail("listen tcp " + addr + ": lookup " + host + ": " + LowerFirst(ec ? ec.message() : "no such host"));
  }
  return results.begin()->endpoint();
}

Status OpenAcceptor(tcp::acceptor& acceptor, tcp::endpoint ep, const std::string& addr) {
  error_code ec;
  const bool any_v6 = ep.address().is_v6() && ep.address().is_unspecified();
  acceptor.open(ep.protocol(), ec);
  if (ec && any_v6) {
    // No IPv6 here: all IPv4 interfaces then.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec.clear();
    acceptor.open(ep.protocol(), ec);
  } else if (!ec && any_v6) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    ec.clear();
  }
  if (ec) return Fail("listen tcp " + addr + ": socket: " + LowerFirst(ec.message()));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return Fail("listen tcp " + addr + ": bind: " + LowerFirst(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen tcp " + addr + ": listen: " + LowerFirst(ec.message()));
  return Ok();
}

}  // namespace


struct Server::Impl {
  std::string addr;
  std::shared_ptr<ServerState> state;
};

Server::Server(std::string addr, ServeFunc handler) : Server(std::move(addr), std::move(handler), ServerLimits{}) {}

Server::Server(std::string addr, ServeFunc handler, ServerLimits limits)
    : Server(std::move(addr), std::move(handler), limits, InstantFunc{}) {}

Server::Server(std::string addr, ServeFunc handler, ServerLimits limits, InstantFunc instant)
    : impl_(std::make_unique<Impl>()) {
  impl_->addr = std::move(addr);
  if (limits.max_connections == 0) limits.max_connections = 1;
  if (limits.max_workers == 0) limits.max_workers = 1;
  if (limits.max_requests_per_address == 0) limits.max_requests_per_address = 1;
  if (limits.event_loops == 0) limits.event_loops = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  impl_->state = std::make_shared<ServerState>(std::move(handler), limits, std::move(instant));
}

Server::~Server() {
  std::shared_ptr<ServerState> state = impl_->state;
  state->BeginClose(true);
  state->root.Cancel();
  {
    // Connections blocked in the network are woken by now; a handler that
    // does not return keeps only the shared state alive, not this object.
    std::unique_lock lock(state->mu);
    state->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state->conns.empty(); });
  }
  std::unique_lock lock(state->pool_mu);
  state->pool_stop = true;
  state->pool_cv.notify_all();
  state->pool_cv.wait_for(lock, std::chrono::seconds(1), [&] { return state->threads == 0; });
}

Status Server::ListenAndServe() {
  std::shared_ptr<ServerState> state = impl_->state;
  {
    std::lock_guard lock(state->mu);
    if (state->closing) return Fail(ErrServerClosed);
  }
  // A client that goes away while a file is sent to it must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  Loop& first = *state->loops.front();
  Result<tcp::endpoint> ep = ResolveListenAddress(first.ioc, impl_->addr);
  if (!ep) return std::unexpected(ep.error());
  state->acceptor.emplace(first.ioc);
  if (Status s = OpenAcceptor(*state->acceptor, *ep, impl_->addr); !s) {
    state->acceptor.reset();
    return s;
  }
  error_code ec;
  state->port = state->acceptor->local_endpoint(ec).port();
  state->accept_backoff.emplace(first.ioc);
  state->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    std::lock_guard lock(state->mu);
    if (state->closing) {
      state->acceptor.reset();
      return Fail(ErrServerClosed);
    }
  }
  // Each loop runs until the shutdown has closed the listener and its
  // waiting connections; requests still running finish on their workers.
  auto run = [](Loop& l) {
    for (;;) {
      try {
        l.ioc.run();
        break;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: event loop: %s\n", e.what());
      }
    }
  };
  for (const auto& l : state->loops) l->hold.emplace(l->ioc.get_executor());
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < state->loops.size(); ++i) {
    try {
      others.emplace_back([&run, &l = *state->loops[i]] {
        ::pthread_setname_np(::pthread_self(), kLoopThreadName);
        run(l);
      });
    } catch (const std::system_error&) {
      break;  // the loops that run serve every connection
    }
  }
  state->running_loops = 1 + others.size();
  Accept(*state);
  run(first);
  for (auto& t : others) t.join();
  state->acceptor.reset();
  if (state->spare_fd >= 0) ::close(state->spare_fd);
  state->spare_fd = -1;
  if (state->accept_error) return Fail(*state->accept_error);
  return Fail(ErrServerClosed);
}

Status Server::Shutdown(std::chrono::milliseconds deadline) {
  std::shared_ptr<ServerState> state = impl_->state;
  state->BeginClose(false);
  std::unique_lock lock(state->mu);
  if (!state->cv.wait_for(lock, deadline, [&] { return state->conns.empty(); })) {
    // Requests still running are told to give up.
    state->root.Cancel();
    return Fail("context deadline exceeded");
  }
  return Ok();
}

unsigned short Server::Port() const { return impl_->state->port.load(); }

}  // namespace orventa::http
