/*
 * Table-driven checks of the request helpers: escaping and unescaping with round trips, target
 * parsing, query pairs, cookies, client address splitting, case-insensitive headers, and body
 * reads with limits and buffering. Requests needing a body or headers come from
 * testing::NewRequest. Those built directly have no body.
 */
#include "internal/http/request.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/http/testing.h"

namespace orventa::http {
namespace {

TEST(EscapeTest, Unescape) {
  struct Case {
    std::string in;
    std::optional<std::string> path;   // PathUnescape
    std::optional<std::string> query;  // QueryUnescape
  };
  // "%%41" fails because the byte after the first '%' is '%', not a hex digit. The empty string
  // decodes to itself through the fast path.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a+b", "a+b", "a b"},
      {"a%20b", "a b", "a b"},
      {"%2Fx%2f", "/x/", "/x/"},
      {"%E7%AC%94", "\xe7\xac\x94", "\xe7\xac\x94"},
      {"100%", std::nullopt, std::nullopt},
      {"%4", std::nullopt, std::nullopt},
      {"%zz", std::nullopt, std::nullopt},
      {"%%41", std::nullopt, std::nullopt},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathUnescape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryUnescape(c.in), c.query) << c.in;
  }
}

TEST(EscapeTest, Escape) {
  struct Case {
    std::string in;
    std::string query;
    std::string path;
  };
  // Path escaping keeps '/' and "$&+,:;=@", which query escaping encodes. The NUL case exercises
  // the strchr guard, and both round trips must return the input.
  const Case cases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c", "a%2Fb%3Fc", "a/b%3Fc"},
      {"$&+,:;=@", "%24%26%2B%2C%3A%3B%3D%40", "$&+,:;=@"},
      {"100%", "100%25", "100%25"},
      {"\xe7\xac\x94", "%E7%AC%94", "%E7%AC%94"},
      {std::string("a\0b", 3), "a%00b", "a%00b"},
      {"#!*'()", "%23%21%2A%27%28%29", "%23%21%2A%27%28%29"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryUnescape(QueryEscape(c.in)), c.in);
    EXPECT_EQ(PathUnescape(PathEscape(c.in)), c.in);
  }
}

TEST(RequestTest, ParsesTarget) {
  struct Case {
    std::string method;
    std::string target;
    bool valid;
    std::string path;
    std::string raw_query;
  };
  // "/a%2Fb" decodes to "/a/b", so an encoded slash cannot be told apart in Path(). "/x?a=%zz"
  // stays valid because the constructor leaves the query undecoded.
  const Case cases[] = {
      {"GET", "/", true, "/", ""},
      {"GET", "/api/notes?limit=5&q=a+b", true, "/api/notes", "limit=5&q=a+b"},
      {"GET", "/files/a%20b/%E7%AC%94.md", true, "/files/a b/\xe7\xac\x94.md", ""},
      {"GET", "/a%2Fb", true, "/a/b", ""},
      {"GET", "/a+b?", true, "/a+b", ""},
      {"GET", "/x?a=%zz", true, "/x", "a=%zz"},  // the query is decoded per pair
      {"GET", "http://example.com/p/q?x=1", true, "/p/q", "x=1"},
      {"GET", "https://example.com", true, "/", ""},
      {"OPTIONS", "*", true, "*", ""},
      {"CONNECT", "example.com:443", true, "", ""},
      {"GET", "/bad%zzpath", false, "", ""},
      {"GET", "/bad%2", false, "", ""},
      {"GET", "relative/path", false, "", ""},
  };
  for (const Case& c : cases) {
    Request req(c.method, c.target);
    EXPECT_EQ(req.ValidTarget(), c.valid) << c.target;
    EXPECT_EQ(req.Method(), c.method);
    EXPECT_EQ(req.Target(), c.target);
    // Path and query are compared only for valid targets, so the empty strings given for the
    // invalid cases are never checked.
    if (c.valid) {
      EXPECT_EQ(req.Path(), c.path) << c.target;
      EXPECT_EQ(req.RawQuery(), c.raw_query) << c.target;
    }
  }
}

TEST(RequestTest, Query) {
  // One string covers each pair rule: a repeated key, '+' as a space, an empty value, a key
  // without '=', an undecodable value, a semicolon, an empty part from "&&", and the empty key in
  // "=v".
  Request req("GET", "/x?a=1&b=two+words&a=2&c=%E7%AC%94&empty=&flag&bad=%zz&semi=1;2&&=v&k%20y=v%20x");
  EXPECT_EQ(req.Query("a"), "1");
  EXPECT_EQ(req.Query("b"), "two words");
  EXPECT_EQ(req.Query("c"), "\xe7\xac\x94");
  EXPECT_EQ(req.Query("empty"), "");
  EXPECT_EQ(req.Query("flag"), "");
  EXPECT_EQ(req.Query("bad"), std::nullopt);
  EXPECT_EQ(req.Query("semi"), std::nullopt);
  EXPECT_EQ(req.Query("missing"), std::nullopt);
  EXPECT_EQ(req.Query("k y"), "v x");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "two words"}, {"a", "2"}, {"c", "\xe7\xac\x94"}, {"empty", ""},
      {"flag", ""}, {"", "v"}, {"k y", "v x"}};
  // "bad" and "semi" are dropped and the empty part is skipped, while "=v" survives with an empty
  // key.
  EXPECT_EQ(req.QueryPairs(), want);
}

TEST(RequestTest, Cookies) {
  // The second field name is lowercase and must still be read. The values exercise unescaping
  // ("%2B" to '+', '+' to a space), quote stripping and the character checks.
  auto req = testing::NewRequest("GET", "/", "",
                                 {{"Cookie", "access_token=abc.def; theme=dark"},
                                  {"cookie", "refresh_token=r%2Bx%3D; quoted=\"q v\"; odd=%zz; sp=a+b"},
                                  {"Cookie", "theme=light; bad=a\\b; =nameless; noval"}});
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  // "theme" takes "dark" from the first field. "noval" has no '=', and the empty name is refused
  // at once, so "=nameless" never matches.
  const Case cases[] = {
      {"access_token", "abc.def"},
      {"theme", "dark"},  // the first one wins
      {"refresh_token", "r+x="},
      {"quoted", "q v"},
      {"odd", std::nullopt},  // not decodable
      {"sp", "a b"},
      {"bad", std::nullopt},  // invalid character
      {"noval", std::nullopt},
      {"missing", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(req->Cookie(c.name), c.want) << c.name;
}

TEST(RequestTest, ClientIP) {
  struct Case {
    std::string remote;
    std::string want;
  };
  // Only a host plus one colon and a port, or a bracketed host followed by "]:", is split.
  // Everything else comes back whole.
  const Case cases[] = {
      {"127.0.0.1:5555", "127.0.0.1"},
      {"[::1]:8080", "::1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"198.51.100.7", "198.51.100.7"},  // no port: the whole address
      {"::1", "::1"},                    // cannot be split
      {"", ""},
  };
  for (const Case& c : cases) {
    Request req("GET", "/");
    req.SetRemoteAddr(c.remote);
    EXPECT_EQ(req.ClientIP(), c.want) << c.remote;
  }
}

TEST(RequestTest, HeadersAreCaseInsensitive) {
  Request req("GET", "/");
  req.Headers().Add("Content-Type", "a");
  req.Headers().Add("X-Multi", "1");
  req.Headers().Add("x-multi", "2");
  EXPECT_EQ(req.Header("content-type"), "a");
  EXPECT_EQ(req.Headers().Values("X-MULTI").size(), 2u);
  req.Headers().Set("X-Multi", "3");
  // Set replaces both earlier x-multi values with a single one.
  EXPECT_EQ(req.Headers().Values("x-multi"), std::vector<std::string_view>{"3"});
  req.Headers().Del("CONTENT-TYPE");
  EXPECT_FALSE(req.Headers().Has("Content-Type"));
}

TEST(RequestTest, ReadBody) {
  auto req = testing::NewRequest("POST", "/", "hello world");
  char buf[4];
  // A 4-byte read takes "hell", ReadAllBody then returns only the rest, and a further read returns
  // 0.
  auto n = req->ReadBody(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hell");
  auto rest = req->ReadAllBody(100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "o world");
  auto end = req->ReadBody(buf, sizeof buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);

  // A request never given a body reads as empty rather than failing.
  Request empty("GET", "/");
  auto none = empty.ReadAllBody(10);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(RequestTest, ReadAllBodyLimit) {
  auto exact = testing::NewRequest("POST", "/", std::string(10, 'x'));
  // Exactly the limit is allowed, since only more than limit bytes fail.
  EXPECT_TRUE(exact->ReadAllBody(10));

  auto declared = testing::NewRequest("POST", "/", std::string(11, 'x'));
  auto r = declared->ReadAllBody(10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrBodyTooLarge));

  // Without a declared length (chunked) the limit still holds.
  Request chunked("POST", "/");
  // No Content-Length is set, so the limit is enforced while reading. The total goes to 16384 and
  // then 32768, and the second chunk crosses 30000.
  chunked.SetBody(std::make_unique<StringBodyReader>(std::string(40000, 'y')));
  auto c = chunked.ReadAllBody(30000);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrBodyTooLarge));
}

TEST(RequestTest, BufferBody) {
  // Buffered bytes are read like the body itself, and handed over whole.
  auto req = testing::NewRequest("POST", "/", "hello world");
  ASSERT_TRUE(req->BufferBody(11));
  char buf[6];
  auto n = req->ReadBody(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello ");
  // Fails without consuming anything, since the check on the five remaining bytes precedes the
  // hand-over, so the next call still gets "world".
  EXPECT_FALSE(req->ReadAllBody(4));  // five bytes are left
  auto rest = req->ReadAllBody(5);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "world");
  auto end = req->ReadBody(buf, sizeof buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);

  // A refused body stays refused: nothing more is read from the client.
  Request chunked("POST", "/");
  chunked.SetBody(std::make_unique<StringBodyReader>(std::string(40000, 'y')));
  // The first 16384-byte chunk already passes 100. The error stored then is what the following
  // ReadBody returns.
  auto st = chunked.BufferBody(100);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrBodyTooLarge));
  auto after = chunked.ReadBody(buf, sizeof buf);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrBodyTooLarge));
}

}  // namespace
}  // namespace orventa::http
