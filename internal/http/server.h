// HTTP/1.1 server: one thread per connection, keep-alive, any method,
// streamed bodies, no time limits of its own, graceful shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/common/error.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace orventa::http {

using ServeFunc = std::function<void(Request&, ResponseWriter&)>;

// Returned by ListenAndServe once Shutdown has begun.
inline const Error ErrServerClosed("http: Server closed");

class Server {
 public:
  // addr is "host:port" or ":port" (all interfaces).
  Server(std::string addr, ServeFunc handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and serves until Shutdown. Returns ErrServerClosed after
  // a shutdown, any other error when listening or accepting fails.
  Status ListenAndServe();

  // Stops accepting, closes idle connections and waits until running
  // requests are done or the deadline passes (then fails with
  // "context deadline exceeded").
  Status Shutdown(std::chrono::milliseconds deadline);

  // The bound port (after listening started), for tests using port 0.
  unsigned short Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orventa::http
