/*
 * Decides whether a browser request that carries a session cookie came from another origin.
 * parseAuthority splits "host[:port]" text, sameOrigin compares the Origin header's authority with
 * the Host header's, using the Origin scheme's default port for a side that gives none, and
 * fromAnotherOrigin asks Sec-Fetch-Site before Origin. refuseCrossSiteCookieRequest joins that
 * with the method check and answers 403.
 */
#include "internal/auth/cross_site.h"

#include <charconv>
#include <optional>
#include <string>

#include "internal/http/headers.h"

namespace orventa::auth {
namespace {

struct hostPort {
  std::string host;  // lower case; an IPv6 address keeps its brackets
  std::optional<unsigned> port;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// "host", "host:port", "[v6]" or "[v6]:port"; nullopt when malformed.
std::optional<hostPort> parseAuthority(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view host = s;
  std::string_view port;
  // A bracketed IPv6 host keeps its brackets; only a colon right after "]" may start a port.
  if (s.front() == '[') {
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = s.substr(0, close + 1);
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = s.rfind(':'); colon != std::string_view::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    // An unbracketed host with a colon left of the last one, such as a bare IPv6 address, is
    // malformed.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  hostPort out{lower(host), std::nullopt};
  if (!port.empty()) {
    unsigned n = 0;
    const auto res = std::from_chars(port.data(), port.data() + port.size(), n);
    // The port must be all digits up to 65535, so "cloud.example:x" fails to parse and the request
    // counts as from another origin; an empty port after a colon counts as none.
    if (res.ec != std::errc() || res.ptr != port.data() + port.size() || n > 65535) return std::nullopt;
    out.port = n;
  }
  return out;
}

bool sameOrigin(std::string_view origin, std::optional<std::string_view> host_header) {
  if (!host_header) return false;
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null" and the like
  const std::string scheme = lower(origin.substr(0, sep));
  unsigned default_port = 0;
  if (scheme == "http") {
    default_port = 80;
  } else if (scheme == "https") {
    default_port = 443;
  } else {
    return false;
  }
  auto from = parseAuthority(origin.substr(sep + 3));
  auto to = parseAuthority(*host_header);
  if (!from || !to) return false;
  // A proxy in front may speak https to the browser and plain http to us,
  // so the scheme itself is not compared; its default port is.
  return from->host == to->host && from->port.value_or(default_port) == to->port.value_or(default_port);
}

}  // namespace

bool isUnsafeMethod(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS" && method != "TRACE" && method != "PROPFIND";
}

bool fromAnotherOrigin(const http::Request& req) {
  // Sec-Fetch-Site is asked first, so "same-site" wins even when Origin matches; "same-origin" and
  // "none" fall through to the Origin check.
  if (auto site = req.Header("Sec-Fetch-Site")) {
    if (http::EqualFold(*site, "cross-site") || http::EqualFold(*site, "same-site")) return true;
  }
  if (auto origin = req.Header("Origin")) return !sameOrigin(*origin, req.Header("Host"));
  return false;
}

bool refuseCrossSiteCookieRequest(http::Context& c) {
  if (!isUnsafeMethod(c.Req().Method()) || !fromAnotherOrigin(c.Req())) return false;
  c.AbortWithError(403, kCrossSiteRefused);
  return true;
}

}  // namespace orventa::auth
