/*
 * Serves content from a ContentSource over HTTP. ServeContent sets Last-Modified and then calls
 * CheckPreconditions. That function evaluates If-Match, If-Unmodified-Since, If-None-Match and
 * If-Modified-Since in that order, may finish the answer with 412 or 304, and passes the Range
 * header back only when If-Range allows it. ParseRange turns the header into byte ranges clamped
 * to the size. ServeContent answers them as a 200, a single 206 with Content-Range, or a
 * multipart/byteranges body whose length is computed before the status is written. SendRange
 * streams each piece through SendFile or ReadAt, and ServeFile opens a path and feeds it in as an
 * FdSource.
 */
#include "internal/http/content.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "internal/http/http_date.h"
#include "internal/http/mime.h"

namespace orventa::http {
namespace {

// Result of one precondition. kNone means the header is absent or does not apply, so the next
// check in the order decides.
enum class Cond { kNone, kTrue, kFalse };

bool IsTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimString(std::string_view s) {
  while (!s.empty() && IsTrimSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsTrimSpace(s.back())) s.remove_suffix(1);
  return s;
}

// An absent header and an empty one both come back as an empty view, so callers treat them alike.
std::string_view HeaderOf(const Request& req, std::string_view name) {
  auto v = req.Header(name);
  return v ? *v : std::string_view();
}

// The entity tag at the front of s (strong "x" or weak W/"x") and the rest;
// an empty tag when there is none.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimString(s);
  // start skips a weak prefix, and the tag returned keeps it.
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  // At least the two quote marks must follow the prefix, so a bare "W/" or a single quote mark
  // gives no tag.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The tag runs through the closing quote. For W/"a", b it returns W/"a" and the rest, which
    // starts at the comma.
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // Any other byte, such as a space or a control character, makes the whole tag invalid.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

// Strong comparison requires identical tags that are both not weak; a weak tag starts with W, not
// a quote mark. An empty tag never matches.
bool ETagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

// Weak comparison drops the W/ prefix from both sides, so W/"a" matches "a".
bool ETagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// ServeContent sets no ETag itself, so only a tag the caller put on the response can be matched.
std::string_view OurETag(ResponseWriter& w) {
  auto v = w.Header().Get("ETag");
  return v ? *v : std::string_view();
}

// Whether an entity-tag list header ("*" or tags separated by commas) names
// our tag under match; nullopt when the header is absent or empty.
template <typename Match>
std::optional<bool> ETagListMatches(const Request& req, std::string_view ours, std::string_view name, Match match) {
  std::string_view buf = HeaderOf(req, name);
  if (buf.empty()) return std::nullopt;
  for (;;) {
    buf = TrimString(buf);
    if (buf.empty()) break;
    // Empty list members left by stray or doubled commas are skipped.
    if (buf[0] == ',') {
      buf.remove_prefix(1);
      continue;
    }
    // "*" matches even when the response has no tag at all.
    if (buf[0] == '*') return true;
    auto [etag, rest] = ScanETag(buf);
    // A malformed element ends the scan, and the header then counts as naming no tag.
    if (etag.empty()) break;
    if (match(etag, ours)) return true;
    buf = rest;
  }
  return false;
}

Cond CheckIfMatch(const Request& req, ResponseWriter& w) {
  auto m = ETagListMatches(req, OurETag(w), "If-Match", ETagStrongMatch);
  if (!m) return Cond::kNone;
  return *m ? Cond::kTrue : Cond::kFalse;
}

// The sense is inverted: a matching tag makes the condition false, which leads to 304 or 412.
Cond CheckIfNoneMatch(const Request& req, ResponseWriter& w) {
  auto m = ETagListMatches(req, OurETag(w), "If-None-Match", ETagWeakMatch);
  if (!m) return Cond::kNone;
  return *m ? Cond::kFalse : Cond::kTrue;
}

bool IsGetOrHead(const Request& req) { return req.Method() == "GET" || req.Method() == "HEAD"; }

// Times are compared in whole seconds; a modification time of 0 means unknown and disables the
// check.
Cond CheckIfUnmodifiedSince(const Request& req, std::int64_t modtime) {
  const std::string_view v = HeaderOf(req, "If-Unmodified-Since");
  if (v.empty() || modtime == 0) return Cond::kNone;
  const auto t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  return modtime <= *t ? Cond::kTrue : Cond::kFalse;
}

// Only GET and HEAD use this check. A time at or before the header's date means not modified
// (kFalse): the same second gives 304, one second earlier gives 200.
Cond CheckIfModifiedSince(const Request& req, std::int64_t modtime) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  const std::string_view v = HeaderOf(req, "If-Modified-Since");
  if (v.empty() || modtime == 0) return Cond::kNone;
  const auto t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  return modtime <= *t ? Cond::kFalse : Cond::kTrue;
}

// An entity tag is compared strongly. Otherwise the value must parse as a date exactly equal to
// modtime; anything else is kFalse, which drops the Range.
Cond CheckIfRange(const Request& req, ResponseWriter& w, std::int64_t modtime) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  const std::string_view v = HeaderOf(req, "If-Range");
  if (v.empty()) return Cond::kNone;
  if (auto [etag, rest] = ScanETag(v); !etag.empty()) {
    return ETagStrongMatch(etag, OurETag(w)) ? Cond::kTrue : Cond::kFalse;
  }
  // With an unknown modification time, a date in If-Range never matches.
  if (modtime == 0) return Cond::kFalse;
  const auto t = ParseHTTPDate(v);
  return t && *t == modtime ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // The 304 keeps Last-Modified unless a non-empty ETag already validates the content.
  if (auto etag = h.Get("ETag"); etag && !etag->empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Error answers describe the error, not the content, so the content's
// caching and validator headers go.
void ServeError(ResponseWriter& w, int status, std::string_view text) {
  auto& h = w.Header();
  for (const char* name : {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified"}) h.Del(name);
  TextError(w, status, text);
}

// Whether the request is answered already, and the Range header that
// still applies.
std::pair<bool, std::string_view> CheckPreconditions(const Request& req, ResponseWriter& w, std::int64_t modtime) {
  // If-Unmodified-Since is consulted only when If-Match is absent, so a present If-Match decides
  // alone.
  Cond c = CheckIfMatch(req, w);
  if (c == Cond::kNone) c = CheckIfUnmodifiedSince(req, modtime);
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    return {true, {}};
  }
  // A failed If-None-Match gives 304 for GET and HEAD, and 412 for other methods.
  switch (CheckIfNoneMatch(req, w)) {
    case Cond::kFalse:
      if (IsGetOrHead(req)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return {true, {}};
    // If-Modified-Since counts only when If-None-Match is absent.
    case Cond::kNone:
      if (CheckIfModifiedSince(req, modtime) == Cond::kFalse) {
        WriteNotModified(w);
        return {true, {}};
      }
      break;
    case Cond::kTrue:
      break;
  }
  std::string_view range = HeaderOf(req, "Range");
  // A failed If-Range drops the Range, so the whole content is sent with 200.
  if (!range.empty() && CheckIfRange(req, w, modtime) == Cond::kFalse) range = {};
  return {false, range};
}

// A kept range always has length at least 1 and lies inside the content.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// A request for more ranges than this is answered with the whole content:
// a thousand one-byte ranges would cost a part head each.
constexpr std::size_t kMaxRanges = 16;

struct RangeParse {
  std::vector<ByteRange> ranges;  // at most kMaxRanges + 1 of them are kept
  const char* error = nullptr;    // "invalid range" or the no-overlap text
  bool no_overlap = false;
};

constexpr const char* kInvalidRange = "invalid range";
constexpr const char* kNoOverlap = "invalid range: failed to overlap";

// from_chars on an unsigned type accepts digits only, so a sign fails. All of s must be consumed,
// and values too large for uint64 or above INT64_MAX are refused.
std::optional<std::uint64_t> ParseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v;
}

RangeParse ParseRange(std::string_view s, std::uint64_t size) {
  RangeParse out;
  // No header gives no ranges and no error, which means the whole content.
  if (s.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  // Any other unit, such as "items=", is malformed.
  if (!s.starts_with(kPrefix)) return {{}, kInvalidRange, false};
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    const auto comma = s.find(',');
    std::string_view ra = TrimString(s.substr(0, comma));
    // Empty elements, as in "bytes=,", are skipped; if all are empty the result has no ranges and
    // no error.
    if (!ra.empty()) {
      const auto dash = ra.find('-');
      // An element without a dash, such as "5", makes the whole header malformed.
      if (dash == std::string_view::npos) return {{}, kInvalidRange, false};
      const std::string_view first = TrimString(ra.substr(0, dash));
      const std::string_view last = TrimString(ra.substr(dash + 1));
      ByteRange r;
      bool keep = true;
      if (first.empty()) {
        // "-n": the last n bytes.
        const auto n = ParseDigits(last);
        if (!n) return {{}, kInvalidRange, false};
        if (*n == 0 || size == 0) {
          // A suffix of no bytes, or of empty content, selects nothing; kept,
          // it would be answered as the range "0-(2^64-1)".
          no_overlap = true;
          keep = false;
        } else {
          // A suffix longer than the content is clamped: "-5000" on 1000 bytes gives start 0 and
          // length 1000.
          const std::uint64_t len = *n > size ? size : *n;
          r.start = size - len;
          r.length = len;
        }
      } else {
        const auto a = ParseDigits(first);
        if (!a) return {{}, kInvalidRange, false};
        // A start at or past the end cannot overlap; "1000-1000" on 1000 bytes is one such case.
        if (*a >= size) {
          no_overlap = true;
          keep = false;
        } else {
          r.start = *a;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto b = ParseDigits(last);
            // A reversed range such as "9-5" is malformed, not merely unsatisfiable.
            if (!b || *a > *b) return {{}, kInvalidRange, false};
            // The end is clamped to the last byte: "990-5000" on 1000 bytes gives 990-999, length
            // 10.
            if (*b >= size) *b = size - 1;
            r.length = *b - r.start + 1;
          }
        }
      }
      // Storing stops one past the limit, which is enough for ServeContent to see the limit was
      // passed. The loop still reads to the end, so a later malformed element is refused.
      if (keep && out.ranges.size() <= kMaxRanges) out.ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // Only when every element failed to overlap. "2000-,5-9" keeps 5-9 and is answered 206.
  if (no_overlap && out.ranges.empty()) return {{}, kNoOverlap, true};
  return out;
}

// The end is inclusive: start 500 and length 500 on 1000 bytes give "bytes 500-999/1000". The
// length must be at least 1.
std::string ContentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// 30 random bytes written as hex give a 60-character boundary.
std::string RandomBoundary() {
  unsigned char raw[30];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop continues from where it stopped.
  while (got < sizeof raw) {
    const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof raw) {
    std::random_device rd;
    // The fallback refills all 30 bytes, not only the missing ones.
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

Status SendRange(ResponseWriter& w, ContentSource& src, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return Ok();
  // With a descriptor, the kernel-side SendFile path is used and ReadAt is not called.
  if (src.Fd() >= 0) return w.SendFile(src.Fd(), offset, length);
  // The buffer is at most 64 KiB and smaller for short ranges.
  std::vector<char> buf(std::min<std::uint64_t>(length, 64 * 1024));
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
    auto n = src.ReadAt(offset, buf.data(), want);
    if (!n) return std::unexpected(n.error());
    // Content-Length is already promised, so a source that ends early is a failure, not a short
    // success.
    if (*n == 0) return Fail("content ended before its size");
    if (auto st = w.Write(std::string_view(buf.data(), *n)); !st) return st;
    offset += *n;
    length -= *n;
  }
  return Ok();
}

}  // namespace

Result<std::size_t> FdSource::ReadAt(std::uint64_t offset, char* buf, std::size_t n) {
  for (;;) {
    // pread leaves the descriptor's file offset alone; short reads are returned as they are and
    // SendRange asks again.
    const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    // Interrupted reads are retried; any other errno becomes the error text.
    if (errno != EINTR) return Fail(std::string("read: ") + std::strerror(errno));
  }
}

Result<std::size_t> MemorySource::ReadAt(std::uint64_t offset, char* buf, std::size_t n) {
  // An offset at or past the end reads 0 bytes; otherwise at most what remains is copied.
  if (offset >= data_.size()) return 0;
  const std::size_t k = std::min<std::size_t>(n, data_.size() - offset);
  std::memcpy(buf, data_.data() + offset, k);
  return k;
}

std::optional<bool> IfMatchNames(const Request& req, std::string_view tag) {
  return ETagListMatches(req, tag, "If-Match", ETagStrongMatch);
}

void TextError(ResponseWriter& w, int status, std::string_view text) {
  auto& h = w.Header();
  // A length set for the content would not fit the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

std::string ContentDisposition(std::string_view disposition, std::string_view filename) {
  return FormatMediaType(disposition, {{"filename", std::string(filename)}});
}

void ServeContent(Request& req, ResponseWriter& w, std::string_view name, std::int64_t modtime,
                  ContentSource& src) {
  auto& h = w.Header();
  // Set before the preconditions so a 304 also carries it.
  if (modtime != 0) h.Set("Last-Modified", FormatHTTPDate(modtime));
  const auto [done, range_header] = CheckPreconditions(req, w, modtime);
  if (done) return;

  std::string ctype;
  // A caller's Content-Type is kept even when empty.
  if (auto set = h.Get("Content-Type")) {
    ctype = std::string(*set);
  } else {
    ctype = TypeByExtension(Ext(name));
    if (ctype.empty()) ctype = "application/octet-stream";
    h.Set("Content-Type", ctype);
  }

  const std::uint64_t size = src.Size();
  RangeParse parsed = ParseRange(range_header, size);
  if (parsed.error != nullptr) {
    // Unsatisfiable ranges on empty content fall through with no ranges, giving 200 and length 0.
    if (parsed.no_overlap && size == 0) {
      // Some clients put a Range on every request; an empty file is
      // answered whole rather than refused.
      parsed.ranges.clear();
    } else {
      if (parsed.no_overlap) h.Set("Content-Range", "bytes */" + std::to_string(size));
      ServeError(w, 416, parsed.error);
      return;
    }
  }
  std::vector<ByteRange>& ranges = parsed.ranges;
  std::uint64_t total = 0;
  for (const auto& r : ranges) total += r.length;
  // More than the whole, or too many pieces: send the whole once.
  if (total > size || ranges.size() > kMaxRanges) ranges.clear();

  int status = 200;
  std::uint64_t send_size = size;
  std::vector<std::string> part_heads;
  std::string closing;
  if (ranges.size() == 1) {
    status = 206;
    send_size = ranges[0].length;
    h.Set("Content-Range", ContentRange(ranges[0], size));
  } else if (ranges.size() > 1) {
    status = 206;
    const std::string boundary = RandomBoundary();
    send_size = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // Every part after the first starts with the CRLF that ends the previous part's bytes.
      std::string head = i == 0 ? "" : "\r\n";
      head += "--" + boundary + "\r\n";
      head += "Content-Range: " + ContentRange(ranges[i], size) + "\r\n";
      // A caller-set empty Content-Type leaves the line out of each part.
      if (!ctype.empty()) head += "Content-Type: " + ctype + "\r\n";
      head += "\r\n";
      // Heads, bodies and the closing delimiter are summed exactly, so Content-Length matches the
      // bytes written.
      send_size += head.size() + ranges[i].length;
      part_heads.push_back(std::move(head));
    }
    closing = "\r\n--" + boundary + "--\r\n";
    send_size += closing.size();
    // Replaced only after the part heads captured the content's own type.
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }

  h.Set("Accept-Ranges", "bytes");
  // Content-Length is sent only when no Content-Encoding is set.
  if (auto enc = h.Get("Content-Encoding"); !enc || enc->empty()) h.Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(status);
  // HEAD gets the same status and Content-Length a GET would.
  if (req.Method() == "HEAD") return;

  // A failure past this point leaves the answer short of its length; the
  // connection is dropped so the client cannot take it for complete.
  Status sent = Ok();
  if (ranges.empty()) {
    sent = SendRange(w, src, 0, size);
  } else if (ranges.size() == 1) {
    sent = SendRange(w, src, ranges[0].start, ranges[0].length);
  } else {
    // The loop stops at the first failed write or read.
    for (std::size_t i = 0; i < ranges.size() && sent; ++i) {
      sent = w.Write(part_heads[i]);
      if (sent) sent = SendRange(w, src, ranges[i].start, ranges[i].length);
    }
    if (sent) sent = w.Write(closing);
  }
  if (!sent) w.AbortConnection();
}

void ServeFile(Request& req, ResponseWriter& w, const std::string& local_path) {
  const int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      TextError(w, 404, "404 page not found");
    } else if (errno == EACCES || errno == EPERM) {
      TextError(w, 403, "403 Forbidden");
    } else {
      TextError(w, 500, "500 Internal Server Error");
    }
    return;
  }
  // Closes the descriptor on every return after a successful open, including after ServeContent.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    TextError(w, 500, "500 Internal Server Error");
    return;
  }
  // A directory opens read-only but is answered 404, like any non-regular file.
  if (!S_ISREG(st.st_mode)) {
    TextError(w, 404, "404 page not found");
    return;
  }
  // Only the last path component supplies the extension for the media type.
  const auto slash = local_path.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(local_path) : std::string_view(local_path).substr(slash + 1);
  FdSource src(fd, static_cast<std::uint64_t>(st.st_size));
  // Whole seconds only; a file whose time is exactly 0 is treated as having no known time.
  ServeContent(req, w, name, st.st_mtim.tv_sec, src);
}

}  // namespace orventa::http
