// One HTTP request as the handlers see it. The body is read as a stream, so
// uploads of any size never sit in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/error.h"
#include "internal/common/reader.h"
#include "internal/http/headers.h"

namespace orventa::http {

// Source of request body bytes: the project's one reader interface. Read
// fails when the body cannot be read (client gone, malformed framing, body
// shorter than its Content-Length).
using BodyReader = Reader;

// A body held in memory, for tests and internal re-dispatch.
class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class Request {
 public:
  Request() = default;
  Request(std::string method, std::string target);  // parses path and query from target
  // The same, ending with ctx: the server hands each request a child of its
  // own that ends at shutdown or once the client is gone.
  Request(std::string method, std::string target, orventa::Context ctx);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The method exactly as sent (any token: GET, PROPFIND, ...).
  const std::string& Method() const { return method_; }
  // The raw request-target as sent.
  const std::string& Target() const { return target_; }
  // False when the target could not be parsed (for example a malformed
  // percent-escape in the path); the server answers such requests with 400.
  bool ValidTarget() const { return valid_target_; }
  // The percent-decoded path (starts with "/").
  const std::string& Path() const { return path_; }
  void SetPath(std::string path) { path_ = std::move(path); }
  // The raw (still encoded) query, without "?".
  const std::string& RawQuery() const { return raw_query_; }

  // First value of a query parameter (decoded), if present.
  std::optional<std::string> Query(std::string_view key) const;
  // All decoded query pairs in order.
  std::vector<std::pair<std::string, std::string>> QueryPairs() const;

  HeaderMap& Headers() { return headers_; }
  const HeaderMap& Headers() const { return headers_; }
  std::optional<std::string_view> Header(std::string_view name) const { return headers_.Get(name); }

  // Cookie value by name, query-unescaped; nullopt when absent or not decodable.
  std::optional<std::string> Cookie(std::string_view name) const;

  // Peer address "ip:port" ("[ipv6]:port" for IPv6).
  const std::string& RemoteAddr() const { return remote_addr_; }
  void SetRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }
  // Host part of RemoteAddr (IPv6 without brackets); the whole address when it
  // cannot be split.
  std::string ClientIP() const;

  // Declared Content-Length; nullopt when absent (chunked or no body).
  std::optional<std::uint64_t> ContentLength() const { return content_length_; }
  void SetContentLength(std::optional<std::uint64_t> n) { content_length_ = n; }

  // Ends when the work on this request should stop: the server shuts down
  // or the client went away mid-answer. A request made without one (tests,
  // internal re-dispatch) gets a root of its own that never ends.
  const orventa::Context& Ctx() const { return ctx_; }

  // Streams the body. Reading past the end returns 0.
  Result<std::size_t> ReadBody(char* buf, std::size_t n);
  // Reads the whole body; fails with ErrBodyTooLarge past limit bytes.
  Result<std::string> ReadAllBody(std::size_t limit);
  // Reads the rest of the body into memory now, so that a body over limit
  // is refused before any handler sees it: at once when Content-Length
  // announces more, else as soon as the limit is passed. Later reads are
  // served from memory (ReadAllBody hands the buffer over without a copy);
  // after a failure they fail the same way.
  Status BufferBody(std::size_t limit);
  void SetBody(std::unique_ptr<BodyReader> body) {
    body_ = std::move(body);
    buffered_.reset();
    buffered_pos_ = 0;
    body_error_.reset();
  }

 private:
  std::string method_;
  std::string target_;
  std::string path_ = "/";
  std::string raw_query_;
  bool valid_target_ = true;
  HeaderMap headers_;
  std::string remote_addr_;
  std::optional<std::uint64_t> content_length_;
  std::unique_ptr<BodyReader> body_;
  std::optional<std::string> buffered_;  // set by BufferBody
  std::size_t buffered_pos_ = 0;
  std::optional<Error> body_error_;  // a failed BufferBody, repeated to later reads
  orventa::Context ctx_ = orventa::Context::Background();
};

inline const Error ErrBodyTooLarge("http: request body too large");

// Percent-decoding of a path ("+" stays "+"); nullopt on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Query-unescaping ("+" becomes a space); nullopt on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// Query-escaping of a value (space as "+").
std::string QueryEscape(std::string_view s);
// Path-escaping of one path segment or a slash-separated path ("/" kept).
std::string PathEscape(std::string_view s);

}  // namespace orventa::http
