// How a handler answers. Modelled on a plain writer: set headers, then
// WriteHeader (or the first Write commits status 200), then body bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/common/error.h"
#include "internal/http/headers.h"

namespace orventa::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Headers to send. Changes after the header was sent have no effect.
  virtual HeaderMap& Header() = 0;

  // Sends the status line and headers (once; later calls are ignored).
  // With a "Content-Length" header the body must have exactly that many
  // bytes; without one the writer frames the body itself (it buffers a
  // small body and sets the length, otherwise it uses chunked encoding).
  // No content type is guessed. For HEAD requests and for 1xx, 204 and 304
  // answers no body bytes are sent whatever is written.
  virtual void WriteHeader(int status) = 0;

  // Writes body bytes (commits status 200 first if nothing was sent).
  // Small writes may be held back (up to 64 KiB) until Flush, a larger
  // write or the end of the handler; a streaming handler calls Flush when
  // the client should see what it has so far.
  virtual Status Write(std::string_view data) = 0;

  // Sends count bytes of the open file fd from offset (zero-copy where the
  // transport allows). Commits status 200 first if nothing was sent.
  virtual Status SendFile(int fd, std::uint64_t offset, std::uint64_t count) = 0;

  // Pushes buffered bytes to the client.
  virtual Status Flush() = 0;

  virtual bool HeaderWritten() const = 0;
  // Status sent or to be sent (200 until WriteHeader).
  virtual int StatusCode() const = 0;
  // Body bytes accepted so far.
  virtual std::uint64_t BytesWritten() const = 0;
  // True once writing to the client failed (connection broken).
  virtual bool Broken() const = 0;

  // Drops the connection once the handler returns instead of completing the
  // response, so a client never takes an answer cut short by a failure for a
  // complete one. Writers without a connection ignore it.
  virtual void AbortConnection() {}
};

}  // namespace orventa::http
