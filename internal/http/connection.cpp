#include "internal/http/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "internal/http/status_text.h"

namespace orventa::http {

void RequestParser::on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  // Beast's field table holds 16-bit offsets and throws past them.
  constexpr std::size_t kMax = std::numeric_limits<std::uint16_t>::max();
  if (name_string.size() + 2 > kMax || value.size() + 2 > kMax) {
    ec = boost::beast::http::error::header_limit;
    return;
  }
  get().insert(name, name_string, value);
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Parser = RequestParser;
using boost::system::error_code;

// Bytes a response body may collect before it is sent; a body that ends
// within it goes out in one piece with a Content-Length.
constexpr std::size_t kWriteBuffer = 64 * 1024;
// File bodies from this size are read ahead generously.
constexpr std::uint64_t kLargeSend = 8 << 20;
// Body reads of at least this many bytes skip the connection's buffer.
constexpr std::size_t kDirectBodyRead = 64 << 10;
// Most answer bytes a request served on the event loop may collect.
constexpr std::size_t kMaxCollected = 1 << 20;
// Unread request body bytes read and dropped after a handler so that the
// connection can serve the next request.
constexpr std::uint64_t kMaxDrain = 256 * 1024;

inline const Error ErrContentLength("http: wrote more than the declared Content-Length");
inline const Error ErrBrokenConnection("http: connection broken");
inline const Error ErrUnexpectedEOF("unexpected EOF");

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

int PollMillis(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 0, INT_MAX));
}

// Waits until fd is ready for events; false (with ec set) on a timeout or a
// failure.
bool WaitReady(int fd, short events, std::chrono::milliseconds timeout, error_code& ec) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, PollMillis(timeout));
    if (r > 0) return true;
    if (r == 0) {
      ec = asio::error::timed_out;
      return false;
    }
    if (errno != EINTR) {
      ec = error_code(errno, boost::system::system_category());
      return false;
    }
  }
}

// The connection's socket as a blocking stream whose every read waits at
// most read_timeout for the next bytes and every write at most
// write_timeout for room: a client that stops sending or reading loses its
// connection, one that is merely slow keeps it. The descriptor is
// non-blocking; the waiting is done here. With collect set nothing ever
// waits: what the socket does not take at once is appended there (up to
// kMaxCollected), and once something is, every later write too.
class DeadlineStream {
 public:
  DeadlineStream(int fd, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout,
                 std::string* collect = nullptr)
      : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout), collect_(collect) {}

  int fd() const { return fd_; }
  std::chrono::milliseconds WriteTimeout() const { return write_timeout_; }
  // While set, writes tell the kernel more follows at once (MSG_MORE), so
  // a head leaves in the same segment as the first bytes sent after it.
  void SetMore(bool more) { more_ = more; }
  bool Collecting() const { return collect_ != nullptr; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    std::array<iovec, 16> iov;
    std::size_t n = Gather(buffers, iov);
    if (n == 0) return 0;
    for (;;) {
      ssize_t got = ::readv(fd_, iov.data(), static_cast<int>(n));
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitReady(fd_, POLLIN, read_timeout_, ec)) return 0;
        continue;
      }
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    std::array<iovec, 16> iov;
    std::size_t n = Gather(buffers, iov);
    if (n == 0) return 0;
    if (collect_ != nullptr) return Collect(iov, n, ec);
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = n;
    const int flags = MSG_NOSIGNAL | (more_ ? MSG_MORE : 0);
    for (;;) {
      ssize_t sent = ::sendmsg(fd_, &msg, flags);
      if (sent >= 0) return static_cast<std::size_t>(sent);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitReady(fd_, POLLOUT, write_timeout_, ec)) return 0;
        continue;
      }
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  template <class Buffers>
  static std::size_t Gather(const Buffers& buffers, std::array<iovec, 16>& iov) {
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n < iov.size();
         ++it) {
      auto b = *it;
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
      iov[n].iov_len = b.size();
      ++n;
    }
    return n;
  }

  std::size_t Collect(std::array<iovec, 16>& iov, std::size_t n, error_code& ec) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += iov[i].iov_len;
    std::size_t sent = 0;
    if (collect_->empty()) {
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = n;
      ssize_t r;
      do {
        r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (r < 0 && errno == EINTR);
      if (r >= 0) {
        sent = static_cast<std::size_t>(r);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    if (collect_->size() + (total - sent) > kMaxCollected) {
      ec = asio::error::message_size;
      return 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t skip = std::min(sent, iov[i].iov_len);
      sent -= skip;
      collect_->append(static_cast<const char*>(iov[i].iov_base) + skip, iov[i].iov_len - skip);
    }
    return total;
  }

  int fd_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  std::string* collect_;
  bool more_ = false;
};

// "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n", formatted once per second.
void AppendDateField(std::string& out) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_sec = -1;
  thread_local char cached[64];
  thread_local int cached_len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_sec) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cached_len = std::snprintf(cached, sizeof cached, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                               kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                               tm.tm_min, tm.tm_sec);
    cached_sec = now;
  }
  out.append(cached, static_cast<std::size_t>(cached_len));
}

// Header text with line breaks turned into spaces, so a value can never
// start a field or a body of its own.
void AppendFieldText(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::uint64_t> ParseLength(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// What the request's body reader and the response writer share.
struct Exchange {
  DeadlineStream& sock;
  beast::flat_buffer& inbuf;
  Parser& parser;
  const orventa::Context& ctx;  // the request's, ended when the client is gone
  bool expect_continue = false;
  bool continue_sent = false;
  bool head_sent = false;  // the final answer's head is on the wire
};

class ParserBodyReader final : public BodyReader {
 public:
  explicit ParserBodyReader(Exchange& ex) : ex_(ex) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (error_) return Fail(*error_);
    if (ex_.parser.is_done() || n == 0) return std::size_t{0};
    if (ex_.expect_continue && !ex_.continue_sent) {
      ex_.continue_sent = true;
      if (!ex_.head_sent) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        beast::error_code ec;
        asio::write(ex_.sock, asio::buffer(kContinue.data(), kContinue.size()), ec);
        if (ec) return SetError(ec);
      }
    }
    if (auto direct = ReadDirect(buf, n)) return *direct;
    for (;;) {
      auto& body = ex_.parser.get().body();
      body.data = buf;
      body.size = n;
      beast::error_code ec;
      bhttp::read_some(ex_.sock, ex_.inbuf, ex_.parser, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = n - body.size;
      body.data = nullptr;
      body.size = 0;
      if (got > 0) {
        if (ec) (void)SetError(ec);  // reported by the next call
        return got;
      }
      if (ec) return SetError(ec);
      if (ex_.parser.is_done()) return std::size_t{0};
    }
  }

 private:
  // A large read of a body of known length with no bytes read ahead goes
  // from the socket straight into buf, and the parser is handed the bytes
  // where they already are (InPlaceBody copies nothing then): going through
  // the connection's buffer would copy every byte once more and read at
  // most its free room per call. nullopt when the read does not qualify.
  std::optional<Result<std::size_t>> ReadDirect(char* buf, std::size_t n) {
    if (n < kDirectBodyRead || ex_.inbuf.size() != 0 || ex_.parser.chunked()) return std::nullopt;
    const auto remaining = ex_.parser.content_length_remaining();
    if (!remaining || *remaining == 0) return std::nullopt;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, *remaining));
    beast::error_code ec;
    const std::size_t got = ex_.sock.read_some(asio::buffer(buf, want), ec);
    if (ec) return SetError(ec == asio::error::eof ? beast::error_code(bhttp::error::partial_message) : ec);
    auto& body = ex_.parser.get().body();
    body.data = buf;
    body.size = got;
    const std::size_t used = ex_.parser.put(asio::const_buffer(buf, got), ec);
    body.data = nullptr;
    body.size = 0;
    if (ec || used != got) return SetError(ec ? ec : beast::error_code(bhttp::error::need_buffer));
    return got;
  }

  // The body can no longer arrive whole: work begun for the request (a
  // storage write, hashing, parts in flight) is wasted, so its context ends.
  std::unexpected<Error> SetError(const beast::error_code& ec) {
    ex_.ctx.Cancel();
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) {
      error_ = ErrUnexpectedEOF;
    } else {
      error_ = Error("read request body: " + LowerFirst(ec.message()));
    }
    return Fail(*error_);
  }

  Exchange& ex_;
  std::optional<Error> error_;
};

class SocketWriter final : public ResponseWriter {
 public:
  SocketWriter(Exchange& ex, std::string& buf, std::string& head, bool head_request, bool http11, bool keep_alive,
               const std::atomic<bool>& closing)
      : ex_(ex), buf_(buf), head_(head), head_request_(head_request), http11_(http11), keep_alive_(keep_alive),
        closing_(closing) {
    buf_.clear();
  }

  HeaderMap& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_header_) return;
    if (status < 100 || status > 999) status = 500;
    wrote_header_ = true;
    status_ = status;
    committed_ = header_;
    bodyless_ = head_request_ || BodylessStatus(status);
    if (auto cl = committed_.Get("Content-Length")) {
      declared_ = ParseLength(*cl);
      if (!declared_) committed_.Del("Content-Length");
    }
  }

  Status Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(200);
    if (broken_) return Fail(ErrBrokenConnection);
    if (bodyless_) {
      written_ += data.size();
      return Ok();
    }
    if (declared_ && written_ + data.size() > *declared_) return Fail(ErrContentLength);
    written_ += data.size();
    if (buf_.size() + data.size() <= kWriteBuffer) {
      buf_.append(data);
      return Ok();
    }
    if (!ex_.head_sent) BuildHead(false);
    return Send(data, false, 0);
  }

  Status SendFile(int fd, std::uint64_t offset, std::uint64_t count) override {
    if (!wrote_header_) WriteHeader(200);
    if (broken_) return Fail(ErrBrokenConnection);
    if (bodyless_) {
      written_ += count;
      return Ok();
    }
    if (declared_ && written_ + count > *declared_) return Fail(ErrContentLength);
    if (count == 0) return Ok();
    if (!ex_.head_sent) BuildHead(false);
    if (Status s = Send({}, false, count); !s) return s;
    written_ += count;
    if (Status s = CopyFile(fd, offset, count); !s) {
      MarkBroken();
      return s;
    }
    if (framing_ == Framing::kChunked) pending_crlf_ = true;
    return Ok();
  }

  Status Flush() override {
    if (!wrote_header_) WriteHeader(200);
    if (broken_) return Fail(ErrBrokenConnection);
    if (!ex_.head_sent) BuildHead(false);
    return Send({}, false, 0);
  }

  bool HeaderWritten() const override { return wrote_header_; }
  int StatusCode() const override { return status_; }
  std::uint64_t BytesWritten() const override { return written_; }
  bool Broken() const override { return broken_; }
  void AbortConnection() override { aborted_ = true; }

  // Completes the answer once the handler has returned.
  void Finish() {
    if (!wrote_header_) WriteHeader(status_);
    if (broken_ || aborted_) {
      close_ = true;
      return;
    }
    if (!ex_.head_sent) BuildHead(true);
    (void)Send({}, true, 0);
    if (!bodyless_ && declared_ && written_ < *declared_) close_ = true;
  }

  bool MustClose() const { return close_ || broken_ || aborted_; }

 private:
  // The client cannot take the answer any more: whatever the handler still
  // does for it is wasted.
  void MarkBroken() {
    broken_ = true;
    ex_.ctx.Cancel();
  }

  enum class Framing { kNone, kLength, kChunked, kClose };

  static bool BodylessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

  // Settles framing and connection handling and renders the head into head_.
  void BuildHead(bool done) {
    HeaderMap& h = committed_;
    h.Del("Transfer-Encoding");
    bool close = !keep_alive_ || closing_.load(std::memory_order_relaxed);
    if (auto conn = h.Get("Connection"); conn && HasToken(*conn, "close")) close = true;
    if (!ex_.parser.is_done()) {
      // The client may hold its body back until told to continue; and a
      // large unread body is cheaper to cut off than to drain.
      auto remaining = ex_.parser.content_length_remaining();
      if ((ex_.expect_continue && !ex_.continue_sent) || (remaining && *remaining > kMaxDrain)) close = true;
    }
    if (bodyless_) {
      framing_ = Framing::kNone;
      if (head_request_ && done && !declared_ && written_ > 0 && !BodylessStatus(status_)) {
        h.Set("Content-Length", std::to_string(written_));
      }
    } else if (declared_) {
      framing_ = Framing::kLength;
    } else if (done) {
      framing_ = Framing::kLength;
      h.Set("Content-Length", std::to_string(buf_.size()));
    } else if (http11_) {
      framing_ = Framing::kChunked;
      h.Set("Transfer-Encoding", "chunked");
    } else {
      framing_ = Framing::kClose;
      close = true;
    }
    if (close) {
      h.Set("Connection", "close");
    } else if (!http11_) {
      h.Set("Connection", "keep-alive");
    }
    close_ = close;

    head_.clear();
    head_ += "HTTP/1.1 ";
    head_ += std::to_string(status_);
    head_.push_back(' ');
    std::string_view reason = StatusText(status_);
    if (reason.empty()) {
      head_ += "status code ";
      head_ += std::to_string(status_);
    } else {
      head_ += reason;
    }
    head_ += "\r\n";
    bool has_date = false;
    for (const auto& [name, value] : h.Fields()) {
      if (!has_date && EqualFold(name, "Date")) has_date = true;
      AppendFieldText(head_, name);
      head_ += ": ";
      AppendFieldText(head_, value);
      head_ += "\r\n";
    }
    if (!has_date) AppendDateField(head_);
    head_ += "\r\n";
  }

  // Sends the head (once), the buffered bytes and extra, framed; last adds
  // the end of a chunked body; file_bytes announces a chunk that follows.
  Status Send(std::string_view extra, bool last, std::uint64_t file_bytes) {
    std::array<asio::const_buffer, 9> bufs;
    std::size_t n = 0;
    if (!ex_.head_sent) bufs[n++] = asio::buffer(head_);
    const bool has_body = framing_ != Framing::kNone;
    const std::size_t body = has_body ? buf_.size() + extra.size() : 0;
    const bool chunked = framing_ == Framing::kChunked;
    if (chunked && pending_crlf_ && (body > 0 || last || file_bytes > 0)) {
      bufs[n++] = asio::buffer("\r\n", 2);
      pending_crlf_ = false;
    }
    char chunk_head[24];
    if (chunked && body > 0) {
      int len = std::snprintf(chunk_head, sizeof chunk_head, "%zx\r\n", body);
      bufs[n++] = asio::buffer(chunk_head, static_cast<std::size_t>(len));
    }
    if (has_body) {
      if (!buf_.empty()) bufs[n++] = asio::buffer(buf_);
      if (!extra.empty()) bufs[n++] = asio::buffer(extra.data(), extra.size());
    }
    if (chunked && body > 0) bufs[n++] = asio::buffer("\r\n", 2);
    char file_head[24];
    if (chunked && file_bytes > 0) {
      int len = std::snprintf(file_head, sizeof file_head, "%llx\r\n", static_cast<unsigned long long>(file_bytes));
      bufs[n++] = asio::buffer(file_head, static_cast<std::size_t>(len));
    }
    if (chunked && last) bufs[n++] = asio::buffer("0\r\n\r\n", 5);
    ex_.head_sent = true;
    if (n == 0) return Ok();
    beast::error_code ec;
    // File bytes follow at once: the head goes out with the first of them.
    ex_.sock.SetMore(file_bytes > 0);
    asio::write(ex_.sock, std::span<const asio::const_buffer>(bufs.data(), n), ec);
    ex_.sock.SetMore(false);
    buf_.clear();
    if (ec) {
      MarkBroken();
      return Fail("write: " + LowerFirst(ec.message()));
    }
    return Ok();
  }

  Status WaitWritable(int sock) {
    error_code ec;
    if (!WaitReady(sock, POLLOUT, ex_.sock.WriteTimeout(), ec)) return Fail("write: " + LowerFirst(ec.message()));
    return Ok();
  }

  Status CopyFile(int fd, std::uint64_t offset, std::uint64_t count) {
    if (ex_.sock.Collecting()) return CopyByReading(fd, offset, count);
    const int sock = ex_.sock.fd();
    if (count >= kLargeSend) {
      // Read ahead generously from a file sent from start to end.
      (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(count), POSIX_FADV_SEQUENTIAL);
    }
    // The socket keeps its automatic sizing and its default wake-up: this
    // thread sleeps until a good part of the buffer is free again and then
    // refills it in one call. Capping the unsent part instead woke it (and
    // the client) about three times as often for the same bytes, which cost
    // more CPU than sending from this thread rather than from the client's
    // acknowledgements saves.
    off_t off = static_cast<off_t>(offset);
    std::uint64_t left = count;
    bool first = true;
    while (left > 0) {
      std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
      ssize_t sent = ::sendfile(sock, fd, &off, step);
      if (sent > 0) {
        left -= static_cast<std::uint64_t>(sent);
        first = false;
        // A short step means the socket holds all it takes for now: wait
        // for room rather than make a call that only fails with EAGAIN.
        if (left > 0 && static_cast<std::size_t>(sent) < step) {
          if (Status s = WaitWritable(sock); !s) return s;
        }
        continue;
      }
      if (sent == 0) return Fail(ErrUnexpectedEOF);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (Status s = WaitWritable(sock); !s) return s;
        continue;
      }
      if (first && (errno == EINVAL || errno == ENOSYS)) return CopyByReading(fd, static_cast<std::uint64_t>(off), left);
      return Fail(std::string("sendfile: ") + LowerFirst(std::strerror(errno)));
    }
    return Ok();
  }

  // For files that sendfile(2) cannot take.
  Status CopyByReading(int fd, std::uint64_t offset, std::uint64_t count) {
    std::string chunk(std::min<std::uint64_t>(count, kWriteBuffer), '\0');
    while (count > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk.size()));
      ssize_t got = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(std::string("read: ") + LowerFirst(std::strerror(errno)));
      if (got == 0) return Fail(ErrUnexpectedEOF);
      beast::error_code ec;
      asio::write(ex_.sock, asio::buffer(chunk.data(), static_cast<std::size_t>(got)), ec);
      if (ec) return Fail("write: " + LowerFirst(ec.message()));
      offset += static_cast<std::uint64_t>(got);
      count -= static_cast<std::uint64_t>(got);
    }
    return Ok();
  }

  Exchange& ex_;
  std::string& buf_;   // body bytes not yet sent (connection-owned, reused)
  std::string& head_;  // rendered head (connection-owned, reused)
  const bool head_request_;
  const bool http11_;
  const bool keep_alive_;
  const std::atomic<bool>& closing_;

  HeaderMap header_;
  HeaderMap committed_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool bodyless_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
  Framing framing_ = Framing::kNone;
  bool pending_crlf_ = false;
  bool broken_ = false;
  bool aborted_ = false;
  bool close_ = false;
};

void SendPlainError(DeadlineStream& sock, std::string_view status) {
  std::string msg = "HTTP/1.1 ";
  msg += status;
  msg += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  msg += status;
  beast::error_code ec;
  asio::write(sock, asio::buffer(msg), ec);
}

// RFC 9112: a request whose transfer coding is anything but a single
// "chunked" cannot be framed safely (its body would be read as the next
// request), with or without a Content-Length.
bool UnsupportedTransferEncoding(const Parser& parser) {
  int fields = 0;
  std::string_view value;
  for (const auto& field : parser.get()) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    ++fields;
    value = std::string_view(field.value().data(), field.value().size());
  }
  if (fields == 0) return false;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return fields > 1 || !EqualFold(value, "chunked");
}

}  // namespace

std::string RemoteAddress(const tcp::socket& s) {
  beast::error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  out.push_back(':');
  out += std::to_string(ep.port());
  return out;
}

void ResetParser(RequestParser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
}

bool TakeReadyHead(ConnectionIO& io, std::optional<RequestParser>& parser, std::chrono::milliseconds wait) {
  parser.reset();
  if (io.inbuf.size() == 0) {
    const int fd = io.sock.native_handle();
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, PollMillis(wait));
    if (r <= 0) return false;
    auto room = io.inbuf.prepare(4096);
    ssize_t got = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
    // End of stream or an error: the event loop's read sees it too.
    if (got <= 0) return false;
    io.inbuf.commit(static_cast<std::size_t>(got));
  }
  parser.emplace();
  ResetParser(*parser);
  error_code ec;
  const std::size_t used = parser->put(io.inbuf.data(), ec);
  if (ec || !parser->is_header_done()) {
    parser.reset();
    return false;
  }
  io.inbuf.consume(used);
  return true;
}

bool HeadErrorNeedsAnswer(const error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

void RefuseHead(ConnectionIO& io, const error_code& ec, const ServerLimits& limits) {
  DeadlineStream stream(io.sock.native_handle(), limits.body_timeout, limits.write_timeout);
  SendPlainError(stream, ec == bhttp::error::header_limit ? "431 Request Header Fields Too Large" : "400 Bad Request");
}

void CloseGracefully(tcp::socket& sock, bool unread_input) {
  const int fd = sock.native_handle();
  ::shutdown(fd, SHUT_WR);
  if (!unread_input) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  std::size_t total = 0;
  char scratch[16384];
  while (total < (4u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
}

ExchangeResult ServeRequest(ConnectionIO& io, RequestParser& parser, const ServeFunc& handler,
                            const ServerLimits& limits, const std::atomic<bool>& closing,
                            const orventa::Context& root, std::string* collect) {
  ExchangeResult out;
  DeadlineStream stream(io.sock.native_handle(), limits.body_timeout, limits.write_timeout, collect);
  const std::string& remote = io.remote;
  try {
    const auto& msg = parser.get();
    if (UnsupportedTransferEncoding(parser)) {
      SendPlainError(stream, "400 Bad Request");
      out.unread_input = true;
      return out;
    }
    Request req(std::string(msg.method_string()), std::string(msg.target()), root.WithCancel());
    if (!req.ValidTarget()) {
      SendPlainError(stream, "400 Bad Request");
      out.unread_input = true;
      return out;
    }
    for (const auto& field : msg) req.Headers().Add(field.name_string(), field.value());
    req.SetRemoteAddr(remote);
    if (auto cl = parser.content_length()) req.SetContentLength(*cl);

    Exchange ex{stream, io.inbuf, parser, req.Ctx()};
    if (!parser.is_done()) {
      auto expect = req.Header("Expect");
      ex.expect_continue = msg.version() >= 11 && expect && EqualFold(*expect, "100-continue");
      // Each body read takes at most the buffer's free room (512 bytes
      // after a small header): large uploads need bigger reads.
      io.inbuf.reserve(64 << 10);
      req.SetBody(std::make_unique<ParserBodyReader>(ex));
    }
    SocketWriter w(ex, io.body_buf, io.head, req.Method() == "HEAD", msg.version() >= 11, parser.keep_alive(),
                   closing);
    try {
      handler(req, w);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: panic serving %s: %s\n", remote.c_str(), e.what());
      if (!w.HeaderWritten()) w.WriteHeader(500); else w.AbortConnection();
    } catch (...) {
      std::fprintf(stderr, "http: panic serving %s\n", remote.c_str());
      if (!w.HeaderWritten()) w.WriteHeader(500); else w.AbortConnection();
    }
    w.Finish();
    bool keep = !w.MustClose() && parser.keep_alive() && !closing.load(std::memory_order_relaxed);
    if (!parser.is_done()) {
      auto remaining = parser.content_length_remaining();
      bool may_drain = keep && !(ex.expect_continue && !ex.continue_sent) && !(remaining && *remaining > kMaxDrain);
      if (may_drain) {
        char scratch[16384];
        std::uint64_t drained = 0;
        while (drained <= kMaxDrain) {
          Result<std::size_t> got = req.ReadBody(scratch, sizeof scratch);
          if (!got || *got == 0) break;
          drained += *got;
        }
      }
      if (!parser.is_done()) {
        keep = false;
        out.unread_input = true;
      }
    }
    out.keep = keep;
  } catch (const std::exception& e) {
    // Nothing sensible can be said on this connection any more.
    std::fprintf(stderr, "http: connection %s: %s\n", remote.c_str(), e.what());
    out.keep = false;
  }
  // A rare huge request must not pin its buffers for the connection's life.
  if (io.inbuf.capacity() > (256u << 10)) io.inbuf.shrink_to_fit();
  if (io.body_buf.capacity() > kWriteBuffer * 2) io.body_buf.shrink_to_fit();
  return out;
}

}  // namespace orventa::http
