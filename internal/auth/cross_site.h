// Browsers attach cookies to requests that other pages start: a form on
// another port of the same host, or a page of another site. A request that
// changes state on the strength of a session cookie alone must come from
// the server's own pages; API clients that send their token in the
// Authorization header, and clients that are not browsers, are not affected.
#pragma once

#include <string_view>

#include "internal/http/context.h"

namespace orventa::auth {

inline constexpr std::string_view kCrossSiteRefused = "cross-site request refused";

// Whether the method may change state: anything but GET, HEAD, OPTIONS,
// TRACE and PROPFIND.
bool isUnsafeMethod(std::string_view method);

// Whether the browser says the request comes from a page of another origin:
// a Sec-Fetch-Site of "cross-site" or "same-site", or an Origin whose host
// or port differs from the request's Host (an opaque "null" origin, or an
// Origin without a Host, counts as another). Without either header it is
// not.
bool fromAnotherOrigin(const http::Request& req);

// For a request authenticated by a cookie: answers 403 and aborts the chain
// when its method is unsafe and it comes from another origin; true then.
bool refuseCrossSiteCookieRequest(http::Context& c);

}  // namespace orventa::auth
