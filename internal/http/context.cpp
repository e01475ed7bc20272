/*
 * Builds responses for one request. Context reads path parameters, query values and cookies
 * through the wrapped Request, and keeps request-scoped values in its own map. It writes status,
 * headers and bodies through the wrapped ResponseWriter. JSON, Error, Status and Redirect each end
 * with one WriteHeader call, and any headers they set are set before that call. SetCookie only
 * appends a header field and writes nothing. The helpers above check or escape text before it
 * reaches the Location and Set-Cookie headers or the redirect's HTML body.
 */
#include "internal/http/context.h"

#include <cctype>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/http/json.h"
#include "internal/http/path_util.h"
#include "internal/http/redirect.h"
#include "internal/http/status_text.h"

namespace orventa::http {

namespace {

bool HasScheme(std::string_view url) {
  std::size_t i = 0;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' ||
                            url[i] == '.')) {
    ++i;
  }
  return i > 0 && i < url.size() && url[i] == ':' && std::isalpha(static_cast<unsigned char>(url[0]));
}

// Percent-encodes each byte at or above 0x80 in upper-case hex and leaves ASCII alone, so existing
// escapes and reserved characters pass through; the bytes C3 A9 become "%C3%A9".
std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Cookie names must be made only of these: printable ASCII other than space and the listed
// separators.
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
    case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

// Accepts 1 to 255 bytes of letters, digits, '-', '.' and ':'. Anything else makes SetCookie leave
// the Domain attribute out.
bool ValidDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  for (char ch : d) {
    auto c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) && c != '-' && c != '.' && c != ':') return false;
  }
  return true;
}

}  // namespace

void WriteRedirect(const Request& req, ResponseWriter& w, int status, std::string_view url) {
  HeaderMap& h = w.Header();
  // This is read before Location is set, so a Content-Type set by the caller suppresses both the
  // HTML type and the body. HEAD gets the type without a body, and other methods such as POST get
  // neither.
  const bool had_type = h.Has("Content-Type");
  std::string location = HexEscapeNonASCII(url);
  h.Set("Location", location);
  const std::string& method = req.Method();
  if (!had_type && (method == "GET" || method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!had_type && method == "GET") {
    std::string body = "<a href=\"";
    body += HTMLEscape(location);
    body += "\">";
    body += StatusText(status);
    body += "</a>.\n\n";
    (void)w.Write(body);
  }
}

// Scans in insertion order, so when a name is added twice the first value wins. The view points
// into params_ and can be invalidated by a later AddParam.
std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

// def is used only when the query has no value for key.
std::string Context::DefaultQuery(std::string_view key, std::string_view def) const {
  std::optional<std::string> v = req_.Query(key);
  return v ? std::move(*v) : std::string(def);
}

const std::any* Context::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void Context::JSON(int status, const boost::json::value& body) {
  std::string text = SerializeJSON(body);
  w_.Header().Set("Content-Type", "application/json; charset=utf-8");
  w_.WriteHeader(status);
  (void)w_.Write(text);
}

void Context::Error(int status, std::string_view message) {
  boost::json::object body;
  body["error"] = message;
  JSON(status, body);
}

void Context::Status(int status) { w_.WriteHeader(status); }

void Context::Redirect(int status, std::string_view location) {
  std::string url(location);
  // Locations with a scheme or starting with "//" skip the rewriting below and are only
  // hex-escaped. For path "/a/b/" and location "../c/", the prefix "/a/b/" gives "/a/b/../c/".
  // CleanPath then reduces it, and the saved trailing slash yields "/a/c/".
  if (!HasScheme(url) && !url.starts_with("//")) {
    // Relative to the request's folder; cleaned, keeping a trailing slash.
    if (url.empty() || url.front() != '/') {
      std::string_view old = req_.Path().empty() ? std::string_view("/") : std::string_view(req_.Path());
      url.insert(0, old.substr(0, old.rfind('/') + 1));
    }
    std::string query;
    // The query is split off first, so cleaning never touches it.
    if (std::size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    const bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  WriteRedirect(req_, w_, status, url);
}

void Context::SetCookie(const CookieSpec& cookie) {
  // An empty or non-token name makes the call a no-op with no field added. Valid cookies go
  // through Add, so each one gets its own Set-Cookie field.
  if (cookie.name.empty()) return;
  for (char c : cookie.name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return;
  }
  std::string line = cookie.name;
  line.push_back('=');
  line += QueryEscape(cookie.value);
  if (!cookie.path.empty()) {
    line += "; Path=";
    for (char c : cookie.path) {
      // Path attribute values cannot hold ';' or control characters.
      if (c != ';' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) line.push_back(c);
    }
  }
  std::string_view domain = cookie.domain;
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  if (ValidDomain(domain)) {
    line += "; Domain=";
    line += domain;
  }
  // Zero leaves Max-Age out; any negative value is written as Max-Age=0.
  if (cookie.max_age > 0) {
    line += "; Max-Age=";
    line += std::to_string(cookie.max_age);
  } else if (cookie.max_age < 0) {
    line += "; Max-Age=0";
  }
  if (cookie.http_only) line += "; HttpOnly";
  if (cookie.secure) line += "; Secure";
  if (cookie.same_site == "Lax" || cookie.same_site == "Strict" || cookie.same_site == "None") {
    line += "; SameSite=";
    line += cookie.same_site;
  }
  w_.Header().Add("Set-Cookie", line);
}

}  // namespace orventa::http
