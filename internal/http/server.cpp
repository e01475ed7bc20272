#include "internal/http/server.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "internal/http/connection.h"

namespace orventa::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool TemporaryAcceptError(const error_code& ec) {
  int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == EINTR || v == ECONNABORTED ||
          v == EPROTO || v == EPERM);
}

}  // namespace

// Everything the serving threads touch. Connection threads hold it by a
// shared pointer, so it outlives a Server destroyed while a handler is still
// running.
struct ServerState {
  explicit ServerState(ServeFunc h) : handler(std::move(h)) {}

  asio::io_context ioc{1};
  const ServeFunc handler;

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  int listen_fd = -1;
  struct Conn {
    int fd;
    bool idle;
  };
  std::unordered_map<std::uint64_t, Conn> conns;
  std::uint64_t next_id = 0;
  std::atomic<bool> closing_flag{false};
  std::atomic<unsigned short> port{0};

  // Stops accepting and closes idle connections; all when force is set.
  void BeginClose(bool force) {
    std::lock_guard lock(mu);
    closing = true;
    closing_flag = true;
    // Shutting a listening socket wakes the thread blocked in accept().
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
    for (auto& [id, c] : conns) {
      if (c.idle || force) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
};

namespace {

class Hooks final : public ConnectionHooks {
 public:
  Hooks(ServerState& s, std::uint64_t id) : s_(s), id_(id) {}
  void Active() override {
    std::lock_guard lock(s_.mu);
    if (auto it = s_.conns.find(id_); it != s_.conns.end()) it->second.idle = false;
  }
  bool Idle() override {
    std::lock_guard lock(s_.mu);
    if (s_.closing) return false;
    if (auto it = s_.conns.find(id_); it != s_.conns.end()) it->second.idle = true;
    return true;
  }
  bool Closing() const override { return s_.closing_flag.load(std::memory_order_relaxed); }

 private:
  ServerState& s_;
  std::uint64_t id_;
};

void RunConnection(std::shared_ptr<ServerState> state, tcp::socket sock, std::uint64_t id) {
  {
    Hooks hooks(*state, id);
    try {
      ServeConnection(sock, state->handler, hooks);
    } catch (...) {
      // ServeConnection handles its own failures; never let one end the process.
    }
  }
  std::lock_guard lock(state->mu);
  // Leave the table before the descriptor is closed, so a shutdown never
  // touches a number the system has handed out again.
  state->conns.erase(id);
  error_code ec;
  sock.close(ec);
  if (state->conns.empty()) state->cv.notify_all();
}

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

Server::Server(std::string addr, ServeFunc handler) : impl_(std::make_unique<Impl>()) {
  impl_->addr = std::move(addr);
  impl_->state = std::make_shared<ServerState>(std::move(handler));
}

Server::~Server() {
  std::shared_ptr<ServerState> state = impl_->state;
  state->BeginClose(true);
  // Connections blocked in the network are woken by now; a handler that
  // does not return keeps only the shared state alive, not this object.
  std::unique_lock lock(state->mu);
  state->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state->conns.empty(); });
}

Status Server::ListenAndServe() {
  std::shared_ptr<ServerState> state = impl_->state;
  {
    std::lock_guard lock(state->mu);
    if (state->closing) return Fail(ErrServerClosed);
  }
  // A client that goes away while a file is sent to it must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  Result<tcp::endpoint> ep = ResolveListenAddress(state->ioc, impl_->addr);
  if (!ep) return std::unexpected(ep.error());
  tcp::acceptor acceptor(state->ioc);
  if (Status s = OpenAcceptor(acceptor, *ep, impl_->addr); !s) return s;
  error_code ec;
  state->port = acceptor.local_endpoint(ec).port();
  {
    std::lock_guard lock(state->mu);
    if (state->closing) return Fail(ErrServerClosed);
    state->listen_fd = acceptor.native_handle();
  }

  Status result = Ok();
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket sock(state->ioc);
    acceptor.accept(sock, ec);
    if (ec) {
      if (state->closing_flag) {
        result = Fail(ErrServerClosed);
        break;
      }
      if (TemporaryAcceptError(ec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      result = Fail("accept tcp " + impl_->addr + ": " + LowerFirst(ec.message()));
      break;
    }
    backoff = std::chrono::milliseconds(0);
    std::unique_lock lock(state->mu);
    if (state->closing) {
      sock.close(ec);
      result = Fail(ErrServerClosed);
      break;
    }
    const std::uint64_t id = state->next_id++;
    state->conns.emplace(id, ServerState::Conn{sock.native_handle(), true});
    try {
      std::thread(RunConnection, state, std::move(sock), id).detach();
    } catch (const std::system_error&) {
      // Out of threads: drop this client, keep serving the others.
      state->conns.erase(id);
      sock.close(ec);
    }
  }
  {
    std::lock_guard lock(state->mu);
    state->listen_fd = -1;
  }
  acceptor.close(ec);
  return result;
}

Status Server::Shutdown(std::chrono::milliseconds deadline) {
  std::shared_ptr<ServerState> state = impl_->state;
  state->BeginClose(false);
  std::unique_lock lock(state->mu);
  if (!state->cv.wait_for(lock, deadline, [&] { return state->conns.empty(); })) {
    return Fail("context deadline exceeded");
  }
  return Ok();
}

unsigned short Server::Port() const { return impl_->state->port.load(); }

}  // namespace orventa::http
