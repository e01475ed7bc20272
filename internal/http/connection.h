// One request of a connection, served on a worker thread with blocking,
// deadline-bound socket I/O. The server's asynchronous stage reads the head
// and hands the connection here; what comes back says whether it may serve
// the next request.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "internal/common/context.h"
#include "internal/http/server.h"

namespace orventa::http {

// Beast's buffer_body, except that bytes already standing where they are
// to go (read there straight from the socket) are not copied onto
// themselves: a large body then crosses user space without a copy.
struct InPlaceBody {
  using value_type = boost::beast::http::buffer_body::value_type;

  class reader {
   public:
    template <bool isRequest, class Fields>
    explicit reader(boost::beast::http::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      if (body_.data == nullptr) {
        ec = boost::beast::http::error::need_buffer;
        return 0;
      }
      const std::size_t offered = boost::beast::buffer_bytes(buffers);
      std::size_t n = 0;
      const auto first = boost::asio::buffer_sequence_begin(buffers);
      if (first != boost::asio::buffer_sequence_end(buffers) && (*first).data() == body_.data) {
        n = std::min(body_.size, (*first).size());
      } else {
        n = boost::asio::buffer_copy(boost::asio::buffer(body_.data, body_.size), buffers);
      }
      body_.data = static_cast<char*>(body_.data) + n;
      body_.size -= n;
      ec = n == offered ? boost::beast::error_code() : boost::beast::http::error::need_buffer;
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Beast's parser, except that a field too long for Beast's field table is a
// head over the limit (answered 431) instead of an exception.
class RequestParser : public boost::beast::http::request_parser<InPlaceBody> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
};

// Largest request head (request line and all fields). Unfinished heads of
// every waiting connection sit in memory until their deadline, so the limit
// is what a browser or WebDAV client needs (a few KiB of cookies and tokens)
// with room to spare, not more.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// What outlives one request on a connection: the socket, bytes read ahead
// (a pipelined request), and buffers reused by every answer.
struct ConnectionIO {
  explicit ConnectionIO(boost::asio::ip::tcp::socket s) : sock(std::move(s)) {}
  boost::asio::ip::tcp::socket sock;
  boost::beast::flat_buffer inbuf;
  std::string remote;  // "ip:port" of the peer
  std::string body_buf;
  std::string head;
  std::string out;          // an answer collected on the event loop, not yet sent
  std::size_t out_sent = 0; // how much of it is
};

struct ExchangeResult {
  bool keep = false;          // the connection may serve another request
  bool unread_input = false;  // the client may still be sending: drain before closing
};

// Prepares a parser for the next request head.
void ResetParser(RequestParser& parser);

// The peer address of a fresh connection, "ip:port" ("[ipv6]:port").
std::string RemoteAddress(const boost::asio::ip::tcp::socket& sock);

// Serves the request whose head parser holds. Body reads wait at most
// body_timeout for each next byte, writes at most write_timeout for the
// client to take more; closing turns answers into "Connection: close".
// The request's context is a child of root, ended as soon as a write to
// the client fails. With collect (a request without a body, served on the
// event loop), the answer is appended there, at most 1 MiB, for the caller
// to send without blocking.
ExchangeResult ServeRequest(ConnectionIO& io, RequestParser& parser, const ServeFunc& handler,
                            const ServerLimits& limits, const std::atomic<bool>& closing,
                            const orventa::Context& root, std::string* collect = nullptr);

// Takes the next request head of a kept-alive connection when it is there
// within wait: bytes already read ahead, or bytes arriving in that time.
// True with parser holding a complete head (its bytes consumed from
// io.inbuf). Anything else (nothing yet, part of a head, a bad head, end of
// stream) leaves what was read in io.inbuf and the parser empty, for the
// event loop to read and judge as any other head.
bool TakeReadyHead(ConnectionIO& io, std::optional<RequestParser>& parser, std::chrono::milliseconds wait);

// True when a failed head read deserves an answer (400 or 431) rather than a
// silent close (end of stream, reset, timeout).
bool HeadErrorNeedsAnswer(const boost::system::error_code& ec);

// Answers a head that could not be parsed; the connection then closes.
void RefuseHead(ConnectionIO& io, const boost::system::error_code& ec, const ServerLimits& limits);

// Ends the connection so that the client still gets what was sent: after
// our side is shut, input the client may still send is read and dropped for
// a short while instead of being answered with a reset. Leaves the socket
// open for the caller to close.
void CloseGracefully(boost::asio::ip::tcp::socket& sock, bool unread_input);

}  // namespace orventa::http
