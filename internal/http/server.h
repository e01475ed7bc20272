// HTTP/1.1 server: keep-alive, any method, streamed bodies, graceful
// shutdown. Waiting connections (for a first or next request head) cost no
// thread: one event loop reads heads, and a bounded pool of worker threads
// runs the handlers with blocking, deadline-bound I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace orventa::http {

using ServeFunc = std::function<void(Request&, ResponseWriter&)>;
// Tells, from a request's method and target, that its handler answers at
// once from memory and never blocks (no storage, no database, no body): such
// a request without a body is served on the event loop itself, sparing the
// hand-off to a worker thread and back.
using InstantFunc = std::function<bool(std::string_view method, std::string_view target)>;

// Time limits and bounds of the server's connections.
struct ServerLimits {
  // From accepting a connection, or from the first byte of a next request,
  // to the end of the request head.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
  // Between requests of a kept-alive connection.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(2)};
  // Longest wait for the next byte of a request body (a slow but moving
  // upload may take hours).
  std::chrono::milliseconds body_timeout{std::chrono::minutes(2)};
  // Longest wait for a client to take more of an answer.
  std::chrono::milliseconds write_timeout{std::chrono::minutes(2)};
  // Open connections at most. At the cap the longest-waiting connection
  // without a running request is closed for a newcomer; when every
  // connection has one running, the newcomer gets 503.
  std::size_t max_connections = 10000;
  // Threads running handlers at most; further complete request heads wait
  // for a free one.
  std::size_t max_workers = 128;
  // Requests of one client address (an IPv6 client: its /64 network)
  // running or waiting for a worker at most; a further one is answered
  // 429 with Retry-After, so one client cannot take the whole pool.
  std::size_t max_requests_per_address = 64;
  // Threads running event loops (reading heads, answering instant
  // requests); 0: one per processor, at most 4.
  std::size_t event_loops = 0;
};

// The name of the event loop threads the server starts (ListenAndServe's
// caller runs one more).
inline constexpr const char* kLoopThreadName = "http-loop";

// Returned by ListenAndServe once Shutdown has begun.
inline const Error ErrServerClosed("http: Server closed");

class Server {
 public:
  // addr is "host:port" or ":port" (all interfaces).
  Server(std::string addr, ServeFunc handler);
  Server(std::string addr, ServeFunc handler, ServerLimits limits);
  Server(std::string addr, ServeFunc handler, ServerLimits limits, InstantFunc instant);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and serves until Shutdown. Returns ErrServerClosed after
  // a shutdown, any other error when listening or accepting fails.
  Status ListenAndServe();

  // Stops accepting, closes idle connections and waits until running
  // requests are done or the deadline passes (then ends the contexts of the
  // requests still running and fails with "context deadline exceeded").
  Status Shutdown(std::chrono::milliseconds deadline);

  // The bound port (after listening started), for tests using port 0.
  unsigned short Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orventa::http
