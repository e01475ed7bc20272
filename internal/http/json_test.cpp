/*
 * Checks SerializeJSON output byte for byte. The cases cover string escaping of quotes, controls,
 * <, > and &, U+2028/U+2029 and malformed UTF-8, and number formatting around the switch between
 * plain and exponent notation. They also cover compact output in stored member order, escaped
 * keys, and Obj's sorting by name, including nested and empty objects.
 */
#include "internal/http/json.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace orventa::http {
namespace {

namespace json = boost::json;

TEST(SerializeJSONTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\rret\ttab", R"("line\nfeed\rret\ttab")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\b\f", R"("\u0001\u001f\u0008\u000c")"},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"caf\xc3\xa9 \xe7\xac\x94\xe8\xae\xb0", "\"caf\xc3\xa9 \xe7\xac\x94\xe8\xae\xb0\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},                        // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong slash
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // encoded surrogate
      {"\x7f/", "\"\x7f/\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SerializeJSON(json::value(c.in)), c.want) << c.in;
  }
}

TEST(SerializeJSONTest, Numbers) {
  struct Case {
    json::value in;
    std::string want;
  };
  const Case cases[] = {
      {json::value(0), "0"},
      {json::value(std::int64_t{-42}), "-42"},
      {json::value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {json::value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {json::value(1.5), "1.5"},
      {json::value(0.1), "0.1"},
      {json::value(3.0), "3"},
      {json::value(-0.25), "-0.25"},
      {json::value(1e20), "100000000000000000000"},
      {json::value(1e21), "1e+21"},
      {json::value(1.25e22), "1.25e+22"},
      {json::value(0.000001), "0.000001"},
      {json::value(1e-7), "1e-7"},
      {json::value(2.5e-10), "2.5e-10"},
      {json::value(123456789.125), "123456789.125"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SerializeJSON(c.in), c.want);
  }
}

TEST(SerializeJSONTest, CompactAndInStoredOrder) {
  json::object o;
  o["zeta"] = 1;
  o["alpha"] = json::array{true, false, nullptr, "x"};
  o["mid"] = json::object{};
  o["list"] = json::array{};
  // SerializeJSON keeps insertion order rather than sorting, and empty containers print as {} and
  // [].
  EXPECT_EQ(SerializeJSON(o), R"({"zeta":1,"alpha":[true,false,null,"x"],"mid":{},"list":[]})");
}

TEST(SerializeJSONTest, KeysAreEscapedToo) {
  json::object o;
  o["a<b"] = "&";
  EXPECT_EQ(SerializeJSON(o), R"({"a\u003cb":"\u0026"})");
}

TEST(ObjTest, SortsMembersByName) {
  // Each Obj call sorts its own members, so the nested b object comes out as x then y.
  const auto o = Obj({{"status", "ok"}, {"error", "x"}, {"allowed", true}, {"b", Obj({{"y", 1}, {"x", 2}})}});
  EXPECT_EQ(SerializeJSON(o), R"({"allowed":true,"b":{"x":2,"y":1},"error":"x","status":"ok"})");
}

TEST(ObjTest, EmptyAndNestedArrays) {
  EXPECT_EQ(SerializeJSON(Obj({})), "{}");
  EXPECT_EQ(SerializeJSON(Obj({{"notes", json::array{}}, {"query", "a b"}})), R"({"notes":[],"query":"a b"})");
}

}  // namespace
}  // namespace orventa::http
