/*
 * Turns a request-target into a decoded path and a raw query once, at construction, and decodes
 * query pairs and cookies only when asked. The constructor accepts origin form, absolute form
 * (scheme and authority skipped), "*", and authority form for CONNECT only. Every body method
 * checks in the same order: first a stored BufferBody error, then the in-memory buffer, then the
 * reader given to SetBody.
 */
#include "internal/http/request.h"

#include <algorithm>
#include <cstring>

namespace orventa::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns a plain copy when there is nothing to decode. Otherwise each '%' needs two hex digits
// after it, in either case: "100%" fails at i=3, because 3+2 >= 4.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  if (s.find('%') == std::string_view::npos && (!plus_is_space || s.find('+') == std::string_view::npos)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Writes the high nibble, then the low one, so a space (0x20) becomes "%20".
void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 15]);
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Length of a "scheme://" prefix of target, 0 when there is none.
std::size_t SchemePrefix(std::string_view target) {
  std::size_t i = 0;
  while (i < target.size() && IsSchemeChar(target[i], i == 0)) ++i;
  if (i == 0 || target.substr(i, 3) != "://") return 0;
  return i + 3;
}

// A cookie value as browsers send it: optionally quoted, printable ASCII
// without '"', ';' and '\\'.
std::optional<std::string_view> ParseCookieValue(std::string_view v) {
  // Only one pair of surrounding quotes is stripped. Inner spaces stay allowed, since 0x20 passes
  // the check below.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return std::nullopt;
  }
  return v;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Copies at most what is left; once pos_ reaches the end, every call returns 0.
Result<std::size_t> StringBodyReader::Read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Request::Request(std::string method, std::string target)
    : Request(std::move(method), std::move(target), orventa::Context::Background()) {}

Request::Request(std::string method, std::string target, orventa::Context ctx)
    : method_(std::move(method)), target_(std::move(target)), ctx_(std::move(ctx)) {
  std::string_view t = target_;
  if (t == "*") {
    path_ = "*";
    return;
  }
  if (t.empty() || t.front() != '/') {
    std::size_t scheme = SchemePrefix(t);
    if (scheme == 0) {
      // Authority form ("host:port") is only meaningful for CONNECT.
      path_.clear();
      valid_target_ = (method_ == "CONNECT" && !t.empty());
      return;
    }
    t.remove_prefix(scheme);
    std::size_t end = t.find_first_of("/?");
    t = end == std::string_view::npos ? std::string_view() : t.substr(end);
  }
  std::size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  // The query stays raw: a malformed escape in it only drops single pairs later, in QueryPairs.
  if (q != std::string_view::npos) raw_query_ = t.substr(q + 1);
  if (raw_path.empty()) {
    path_ = "/";
    return;
  }
  std::optional<std::string> decoded = PathUnescape(raw_path);
  // A bad path escape keeps the raw path and marks the target invalid rather than failing
  // construction.
  if (!decoded) {
    valid_target_ = false;
    path_ = raw_path;
    return;
  }
  path_ = std::move(*decoded);
}

// Re-parses raw_query_ on each call, splitting on '&' only. A pair without '=' gets an empty
// value, and a pair whose key or value fails to decode is skipped alone.
std::vector<std::pair<std::string, std::string>> Request::QueryPairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest = raw_query_;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Semicolons are not separators and make the pair invalid.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    std::size_t eq = part.find('=');
    std::optional<std::string> key = QueryUnescape(part.substr(0, eq));
    std::optional<std::string> value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::optional<std::string> Request::Query(std::string_view key) const {
  if (raw_query_.empty()) return std::nullopt;
  for (auto& [k, v] : QueryPairs()) {
    if (k == key) return std::move(v);
  }
  return std::nullopt;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  // Scans every Cookie field in header order, and each ';'-separated part within it. A part with
  // an invalid value is passed over, so a later one of the same name can still match.
  for (const auto& field : headers_.Fields()) {
    if (!EqualFold(field.first, "Cookie")) continue;
    std::string_view rest = field.second;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::optional<std::string_view> value = ParseCookieValue(part.substr(eq + 1));
      if (!value) continue;
      // Returns at the first valid value even when decoding fails, so any later cookie of that
      // name is then not consulted.
      return QueryUnescape(*value);
    }
  }
  return std::nullopt;
}

std::string Request::ClientIP() const {
  std::string_view a = remote_addr_;
  if (!a.empty() && a.front() == '[') {
    std::size_t close = a.find("]:");
    if (close == std::string_view::npos) return remote_addr_;
    return std::string(a.substr(1, close - 1));
  }
  std::size_t colon = a.rfind(':');
  // A second colon before the last one means a bare IPv6 address without a port. It cannot be
  // split, so it is returned whole.
  if (colon == std::string_view::npos || a.substr(0, colon).find(':') != std::string_view::npos) {
    return remote_addr_;
  }
  return std::string(a.substr(0, colon));
}

Result<std::size_t> Request::ReadBody(char* buf, std::size_t n) {
  if (body_error_) return Fail(*body_error_);
  if (buffered_) {
    const std::size_t k = std::min(n, buffered_->size() - buffered_pos_);
    std::memcpy(buf, buffered_->data() + buffered_pos_, k);
    buffered_pos_ += k;
    return k;
  }
  if (!body_ || n == 0) return std::size_t{0};
  return body_->Read(buf, n);
}

Result<std::string> Request::ReadAllBody(std::size_t limit) {
  if (body_error_) return Fail(*body_error_);
  if (buffered_) {
    if (buffered_->size() - buffered_pos_ > limit) return Fail(ErrBodyTooLarge);
    // The limit applies only to unread bytes and is checked before anything is consumed. The
    // buffer is moved out when untouched, copied from buffered_pos_ otherwise, then emptied so
    // later reads return 0.
    std::string out = buffered_pos_ == 0 ? std::move(*buffered_) : buffered_->substr(buffered_pos_);
    buffered_->clear();
    buffered_pos_ = 0;
    return out;
  }
  std::string out;
  // A declared length over the limit fails before any byte is read. Without one, the limit is
  // checked per 16 KiB chunk, so 40000 bytes against 30000 fail after 32768.
  if (content_length_ && *content_length_ > limit) return Fail(ErrBodyTooLarge);
  if (content_length_) out.reserve(static_cast<std::size_t>(*content_length_));
  char buf[16384];
  for (;;) {
    Result<std::size_t> n = ReadBody(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return Fail(ErrBodyTooLarge);
    out.append(buf, *n);
  }
}

Status Request::BufferBody(std::size_t limit) {
  if (body_error_) return Fail(*body_error_);
  // Buffering twice does nothing. The first call goes through ReadAllBody while buffered_ is still
  // unset, so it pulls from body_.
  if (buffered_) return Ok();
  Result<std::string> all = ReadAllBody(limit);
  if (!all) {
    // Kept so that ReadBody, ReadAllBody and BufferBody all repeat this error instead of reading
    // more from the client.
    body_error_ = all.error();
    return Fail(*body_error_);
  }
  buffered_ = std::move(*all);
  buffered_pos_ = 0;
  return Ok();
}

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // The c != 0 test is needed because strchr also matches the terminating NUL, which would let a
    // zero byte through unescaped.
    if (IsUnreserved(c) || (c != 0 && std::strchr("$&+,/:;=@", ch) != nullptr)) {
      out.push_back(ch);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace orventa::http
