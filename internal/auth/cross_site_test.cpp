/*
 * Table tests for fromAnotherOrigin, with each header set attached to a POST request made by
 * http::testing::NewRequest, and for isUnsafeMethod over lists of methods that change state and
 * methods that do not.
 */
#include "internal/auth/cross_site.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/http/testing.h"

namespace orventa::auth {
namespace {

TEST(CrossSite, FromAnotherOrigin) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool another;
  };
  // Rows cover host case, default ports written or left out, a proxy's https, IPv6 brackets, a
  // look-alike host, opaque and non-http origins, a bad port, a missing Host, and Sec-Fetch-Site
  // overriding a matching Origin.
  const Case cases[] = {
      {{}, false},  // not a browser
      {{{"Host", "cloud.example:8080"}}, false},
      {{{"Host", "cloud.example:8080"}, {"Origin", "http://cloud.example:8080"}}, false},
      {{{"Host", "Cloud.Example:8080"}, {"Origin", "http://cloud.example:8080"}}, false},
      // Default ports: written out or left out, and a proxy's https.
      {{{"Host", "cloud.example"}, {"Origin", "http://cloud.example"}}, false},
      {{{"Host", "cloud.example:80"}, {"Origin", "http://cloud.example"}}, false},
      {{{"Host", "cloud.example"}, {"Origin", "https://cloud.example"}}, false},
      {{{"Host", "cloud.example"}, {"Origin", "https://cloud.example:443"}}, false},
      {{{"Host", "[::1]:8080"}, {"Origin", "http://[::1]:8080"}}, false},
      {{{"Host", "cloud.example:8080"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Host", "cloud.example:8080"}, {"Sec-Fetch-Site", "none"}}, false},
      // Another port of the same host is another origin.
      {{{"Host", "cloud.example:8080"}, {"Origin", "http://cloud.example:8081"}}, true},
      {{{"Host", "cloud.example"}, {"Origin", "http://cloud.example:8080"}}, true},
      {{{"Host", "cloud.example"}, {"Origin", "https://cloud.example:80"}}, true},
      {{{"Host", "[::1]:8080"}, {"Origin", "http://[::2]:8080"}}, true},
      {{{"Host", "cloud.example:8080"}, {"Origin", "http://evil.example:8080"}}, true},
      {{{"Host", "cloud.example:8080"}, {"Origin", "http://cloud.example.evil:8080"}}, true},
      {{{"Host", "cloud.example"}, {"Origin", "null"}}, true},
      {{{"Host", "cloud.example"}, {"Origin", "file://cloud.example"}}, true},
      {{{"Host", "cloud.example"}, {"Origin", "http://cloud.example:x"}}, true},
      {{{"Origin", "http://cloud.example"}}, true},  // no Host to compare with
      {{{"Host", "cloud.example"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Host", "cloud.example"}, {"Sec-Fetch-Site", "same-site"}}, true},
      {{{"Host", "cloud.example"}, {"Origin", "http://cloud.example"}, {"Sec-Fetch-Site", "same-site"}}, true},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The headers are joined into one line so a failing row names itself in the message.
    for (const auto& [k, v] : c.headers) shown += k + ": " + v + "; ";
    // The method and path are fixed; only the headers vary, and fromAnotherOrigin reads nothing
    // but headers.
    auto req = http::testing::NewRequest("POST", "/api/files/mkdir", "", c.headers);
    EXPECT_EQ(fromAnotherOrigin(*req), c.another) << shown;
  }
}

TEST(CrossSite, UnsafeMethods) {
  // WebDAV methods that write, such as MKCOL, MOVE and PROPPATCH, must count as unsafe along with
  // the usual HTTP ones.
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE", "MKCOL", "COPY", "MOVE", "LOCK", "UNLOCK", "PROPPATCH"}) {
    EXPECT_TRUE(isUnsafeMethod(m)) << m;
  }
  // PROPFIND only reads, so it joins the methods let through.
  for (const char* m : {"GET", "HEAD", "OPTIONS", "TRACE", "PROPFIND"}) EXPECT_FALSE(isUnsafeMethod(m)) << m;
}

}  // namespace
}  // namespace orventa::auth
