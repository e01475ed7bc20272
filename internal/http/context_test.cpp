/*
 * Checks Context against a recording ResponseWriter: cookie header formatting, JSON and error
 * responses, bare statuses, redirect targets and bodies, and the request accessors and value
 * store. Each case builds a fresh Recorder, so the headers and status an assertion sees come only
 * from that case's calls.
 */
#include "internal/http/context.h"

#include <gtest/gtest.h>

#include "internal/http/json.h"
#include "internal/http/testing.h"

namespace orventa::http {
namespace {

TEST(ContextTest, SetCookieFormats) {
  struct Case {
    CookieSpec cookie;
    std::string want;
  };
  // Fields follow CookieSpec order: name, value, max_age, path, domain, secure, http_only,
  // same_site. The last case shows filtering: ';' is dropped from the path, and the invalid domain
  // and unknown SameSite are left out rather than rejecting the cookie.
  const Case cases[] = {
      {{"access_token", "a.b-c_d", 900, "/", "", false, true, "Lax"},
       "access_token=a.b-c_d; Path=/; Max-Age=900; HttpOnly; SameSite=Lax"},
      {{"refresh_token", "tok", 2592000, "/", "", true, true, "Lax"},
       "refresh_token=tok; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax"},
      {{"access_token", "", -1, "/", "", false, true, "Lax"}, "access_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
      {{"v", "a b/c=d;e", 0, "", "", false, false, ""}, "v=a+b%2Fc%3Dd%3Be"},
      {{"d", "x", 0, "/p", ".example.com", false, false, "Strict"}, "d=x; Path=/p; Domain=example.com; SameSite=Strict"},
      {{"n", "x", 0, "", "", true, false, "None"}, "n=x; Secure; SameSite=None"},
      {{"n", "x", 0, "/a;b", "bad domain", false, false, "weird"}, "n=x; Path=/ab"},
  };
  for (const Case& c : cases) {
    testing::Recorder rec;
    Request req("GET", "/");
    Context ctx(req, rec);
    ctx.SetCookie(c.cookie);
    EXPECT_EQ(rec.Header().Get("Set-Cookie"), c.want);
  }

  // Two cookies make two fields, in order; an invalid name makes none.
  testing::Recorder rec;
  Request req("GET", "/");
  Context ctx(req, rec);
  ctx.SetCookie(CookieSpec{.name = "a", .value = "1", .path = {}, .domain = {}, .same_site = {}});
  ctx.SetCookie(CookieSpec{.name = "bad name", .value = "2", .path = {}, .domain = {}, .same_site = {}});
  ctx.SetCookie(CookieSpec{.name = "b", .value = "3", .path = {}, .domain = {}, .same_site = {}});
  // Set-Cookie fields accumulate through HeaderMap::Add, and the rejected name between them leaves
  // no trace.
  EXPECT_EQ(rec.Header().Values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=3"}));
}

TEST(ContextTest, JSONAndError) {
  testing::Recorder rec;
  Request req("GET", "/");
  Context ctx(req, rec);
  ctx.JSON(201, Obj({{"b", 1}, {"a", "<x>"}}));
  EXPECT_EQ(rec.status, 201);
  EXPECT_EQ(rec.HeaderValue("Content-Type"), "application/json; charset=utf-8");
  // The expected text is serialized from the same keys inserted in the other order, so this holds
  // only if the output does not depend on insertion order.
  EXPECT_EQ(rec.body, SerializeJSON(Obj({{"a", "<x>"}, {"b", 1}})));

  testing::Recorder rec2;
  // ctx2 reuses req but writes to a fresh recorder.
  Context ctx2(req, rec2);
  ctx2.AbortWithError(404, "not found");
  EXPECT_TRUE(ctx2.IsAborted());
  EXPECT_EQ(rec2.status, 404);
  EXPECT_EQ(rec2.body, R"({"error":"not found"})");
  EXPECT_EQ(rec2.HeaderValue("Content-Type"), "application/json; charset=utf-8");
}

TEST(ContextTest, StatusHasEmptyBody) {
  testing::Recorder rec;
  Request req("DELETE", "/");
  Context ctx(req, rec);
  ctx.Status(204);
  EXPECT_TRUE(rec.wrote_header);
  EXPECT_EQ(rec.status, 204);
  EXPECT_EQ(rec.body, "");
}

TEST(ContextTest, Redirect) {
  struct Case {
    std::string method;
    std::string path;
    std::string location;
    std::string want_location;
    bool want_body;
  };
  // Relative locations resolve against the request path up to its last '/', so "c" from "/a/b"
  // gives "/a/c". Only GET cases expect the HTML body; POST and HEAD expect none.
  const Case cases[] = {
      {"GET", "/a/b", "/x/y?q=1", "/x/y?q=1", true},
      {"GET", "/a/b", "c", "/a/c", true},
      {"GET", "/a/b/", "../c/", "/a/c/", true},
      {"POST", "/a/b", "./", "/a/", false},
      {"HEAD", "/", "/x", "/x", false},
      {"GET", "/", "https://example.com/p", "https://example.com/p", true},
      {"GET", "/", "/caf\xc3\xa9", "/caf%C3%A9", true},
  };
  for (const Case& c : cases) {
    testing::Recorder rec;
    Request req(c.method, c.path);
    Context ctx(req, rec);
    ctx.Redirect(302, c.location);
    EXPECT_EQ(rec.status, 302);
    EXPECT_EQ(rec.HeaderValue("Location"), c.want_location) << c.location;
    if (c.want_body) {
      // "Found" is the status text for 302, and the link reuses the escaped Location.
      EXPECT_EQ(rec.body, "<a href=\"" + c.want_location + "\">Found</a>.\n\n");
      EXPECT_EQ(rec.HeaderValue("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(rec.body, "");
    }
  }
}

TEST(ContextTest, ParamsQueryAndValues) {
  testing::Recorder rec;
  auto req = testing::NewRequest("GET", "/x?page=2", "", {{"Cookie", "k=v%21"}});
  Context ctx(*req, rec);
  ctx.AddParam("id", "42");
  EXPECT_EQ(ctx.Param("id"), "42");
  EXPECT_EQ(ctx.Param("other"), "");
  EXPECT_EQ(ctx.DefaultQuery("page", "1"), "2");
  EXPECT_EQ(ctx.DefaultQuery("size", "20"), "20");
  // The raw cookie value "v%21" comes back decoded.
  EXPECT_EQ(ctx.Cookie("k"), "v!");
  EXPECT_EQ(ctx.ClientIP(), "192.0.2.1");

  ctx.Set("user_id", std::int64_t{7});
  ctx.Set("username", std::string("ann"));
  ASSERT_NE(ctx.GetAs<std::int64_t>("user_id"), nullptr);
  EXPECT_EQ(*ctx.GetAs<std::int64_t>("user_id"), 7);
  // std::any_cast needs the exact stored type, so reading an int64_t as int gives nullptr.
  EXPECT_EQ(ctx.GetAs<int>("user_id"), nullptr);  // wrong type reads as absent
  EXPECT_EQ(*ctx.GetAs<std::string>("username"), "ann");
  EXPECT_EQ(ctx.Get("role"), nullptr);
}

}  // namespace
}  // namespace orventa::http
