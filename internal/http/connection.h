// Serves the requests of one accepted connection, one after the other, on
// the calling thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "internal/http/server.h"

namespace orventa::http {

// How a connection tells the server where it is, so a shutdown can close
// idle connections and let running requests finish.
class ConnectionHooks {
 public:
  virtual ~ConnectionHooks() = default;
  // A request has arrived and is about to be served.
  virtual void Active() = 0;
  // The connection waits for the next request; false when it should close.
  virtual bool Idle() = 0;
  // True once the server is shutting down (answers then close the connection).
  virtual bool Closing() const = 0;
};

// Returns when the client or the server ends the connection. The socket is
// shut down for writing but left open for the caller to close.
void ServeConnection(boost::asio::ip::tcp::socket& socket, const ServeFunc& handler, ConnectionHooks& hooks);

}  // namespace orventa::http
