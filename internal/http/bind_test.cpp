/*
 * Table-driven tests pin the exact error texts from the binder, the JSON scanner and the address
 * check, since a failed bind answers with those texts. Most cases build a fresh RegisterRequest
 * and Binder, then compare either "<ok>" or the whole message. Later groups cover member matching,
 * string unescaping, int64 parsing, optional fields and their rules, the scanner's depth limit and
 * member list. The last group runs BindJSON through a Request fed by an in-memory BodyReader.
 */
#include "internal/http/bind.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/http/email.h"
#include "internal/http/json_scan.h"

namespace orventa::http {
namespace {

// Three required text fields bound by MakeBinder to this object's own members, so the binder must
// not outlive it and each Bind overwrites the same strings.
struct RegisterRequest {
  std::string username;
  std::string email;
  std::string password;

  Binder MakeBinder() {
    Binder b;
    // Password's Max(72) counts characters, so 72 two-byte sequences (144 bytes) still pass.
    b.String("Username", "username", &username, Rules().Required().Min(3).Max(32))
        .String("Email", "email", &email, Rules().Required().Email())
        .String("Password", "password", &password, Rules().Required().Min(6).Max(72));
    return b;
  }
};

// Rebuilds the expected validation line independently of the code under test, so any change to
// that format makes these tests fail.
std::string Line(const std::string& field, const std::string& tag) {
  return "Key: '" + field + "' Error:Field validation for '" + field + "' failed on the '" + tag + "' tag";
}

// Reduces a Status to one comparable string: "<ok>" on success, else the message, which holds
// newline-joined lines when several fields fail.
std::string BindError(Binder& b, std::string_view body) {
  auto st = b.Bind(body);
  return st ? std::string("<ok>") : st.error().message();
}

TEST(BindTest, RegisterRules) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // "<ok>" or the error text
  };
  // Spliced into generated bodies; the commas around it are added at each use.
  const std::string ok_email = R"("email":"ann@example.com")";
  // The cases probe Username's bounds at 2, 3, 32 and 33 characters, character versus byte
  // counting, and line order when several fields fail. They also show that a null member or a null
  // body leaves the empty defaults to fail required.
  const Case cases[] = {
      {"valid", R"({"username":"ann","email":"ann@example.com","password":"secret"})", "<ok>"},
      {"short name", R"({"username":"an","email":"ann@example.com","password":"secret"})", Line("Username", "min")},
      {"short name and bad address",
       R"({"username":"an","email":"nope","password":"secret"})",
       Line("Username", "min") + "\n" + Line("Email", "email")},
      {"everything missing", "{}",
       Line("Username", "required") + "\n" + Line("Email", "required") + "\n" + Line("Password", "required")},
      {"long name", R"({"username":")" + std::string(33, 'a') + R"(",)" + ok_email + R"(,"password":"secret"})",
       Line("Username", "max")},
      {"32 characters", R"({"username":")" + std::string(32, 'a') + R"(",)" + ok_email + R"(,"password":"secret"})",
       "<ok>"},
      // Three CJK characters are nine bytes but three characters.
      {"lengths count characters", "{\"username\":\"\xe7\xac\x94\xe8\xae\xb0\xe6\x9c\xac\"," + ok_email +
                                       ",\"password\":\"secret\"}",
       "<ok>"},
      {"two wide characters are too few", "{\"username\":\"\xe7\xac\x94\xe8\xae\xb0\"," + ok_email +
                                              ",\"password\":\"secret\"}",
       Line("Username", "min")},
      {"72 wide characters pass max", "{\"username\":\"ann\"," + ok_email + ",\"password\":\"" + [] {
         // 72 copies of a two-byte sequence: each lead byte counts and each continuation byte does
         // not, giving 72 characters in 144 bytes, exactly Password's maximum.
         std::string s;
         for (int i = 0; i < 72; ++i) s += "\xc3\xa9";
         return s;
       }() + "\"}",
       "<ok>"},
      {"letter case of members", R"({"USERNAME":"ann","Email":"ann@example.com","PassWord":"secret"})", "<ok>"},
      {"unknown members ignored", R"({"username":"ann","email":"ann@example.com","password":"secret","x":[1,{}]})",
       "<ok>"},
      {"null keeps the empty default", R"({"username":null,"email":"ann@example.com","password":"secret"})",
       Line("Username", "required")},
      {"null body validates defaults", "null",
       Line("Username", "required") + "\n" + Line("Email", "required") + "\n" + Line("Password", "required")},
  };
  // A fresh request and binder per case keep values stored by an earlier case from satisfying a
  // later case's required rules.
  for (const auto& c : cases) {
    RegisterRequest req;
    auto b = req.MakeBinder();
    EXPECT_EQ(BindError(b, c.body), c.want) << c.name;
  }
}

// Each body fails in the scanner, so the answer is a single decoder message and no validation line
// ever appears.
TEST(BindTest, DecodeErrors) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The last four bodies are valid JSON but not objects; the message then names the value's kind
  // instead of pointing at a character.
  const Case cases[] = {
      {"", "EOF"},
      {" \r\n\t ", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"username":"ann")", "unexpected EOF"},
      {R"({"username":"an)", "unexpected EOF"},
      {R"({"username":tr)", "unexpected EOF"},
      {R"({"n":-)", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{x", "invalid character 'x' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a":[1 2]})", "invalid character '2' after array element"},
      {R"({"a":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({"a":01})", "invalid character '1' after object key:value pair"},
      {R"({"a":-x})", "invalid character 'x' in numeric literal"},
      {R"({"a":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"a":1e+})", "invalid character '}' in exponent of numeric literal"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"a":nil})", "invalid character 'i' in literal null (expecting 'u')"},
      {R"({"a":"\q"})", "invalid character 'q' in string escape code"},
      {R"({"a":"\u12x4"})", "invalid character 'x' in \\u hexadecimal character escape"},
      {"{\"a\":\"line\nbreak\"}", "invalid character '\\n' in string literal"},
      {"{\"a\":\"\x01\"}", "invalid character '\\x01' in string literal"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"[1,2]", "json: cannot unmarshal array into object"},
      {R"("text")", "json: cannot unmarshal string into object"},
      {"42", "json: cannot unmarshal number into object"},
      {"true", "json: cannot unmarshal bool into object"},
  };
  for (const auto& c : cases) {
    RegisterRequest req;
    auto b = req.MakeBinder();
    EXPECT_EQ(BindError(b, c.body), c.want) << c.body;
  }
}

// The whole value is scanned before any member is type-checked, so the syntax error after the
// wrong-typed username is what gets reported.
TEST(BindTest, SyntaxIsCheckedBeforeTypes) {
  RegisterRequest req;
  auto b = req.MakeBinder();
  EXPECT_EQ(BindError(b, R"({"username":1,"email":})"), "invalid character '}' looking for beginning of value");
}

// Only the first JSON value is scanned: text after the closing brace is neither read nor reported,
// and the members before it are stored.
TEST(BindTest, BytesAfterTheFirstValueAreNotRead) {
  RegisterRequest req;
  auto b = req.MakeBinder();
  EXPECT_EQ(BindError(b, R"({"username":"ann","email":"a@b.cd","password":"secret"} trailing garbage)"), "<ok>");
  EXPECT_EQ(req.username, "ann");
}

// A type error names the registered member even when the body spells the key differently, as the
// "Username" case shows. Because Bind fails before validation, no required lines appear alongside.
TEST(BindTest, TypeErrors) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"({"username":1})", "json: cannot unmarshal number into field username of type string"},
      {R"({"Username":true})", "json: cannot unmarshal bool into field username of type string"},
      {R"({"username":["a"]})", "json: cannot unmarshal array into field username of type string"},
      {R"({"username":{}})", "json: cannot unmarshal object into field username of type string"},
      // The first wrong member is reported.
      {R"({"email":2,"username":1})", "json: cannot unmarshal number into field email of type string"},
  };
  for (const auto& c : cases) {
    RegisterRequest req;
    auto b = req.MakeBinder();
    EXPECT_EQ(BindError(b, c.body), c.want) << c.body;
  }
}

// Two fields whose member names differ only in letter case exercise the exact pass and the folded
// pass separately.
TEST(BindTest, MemberMatching) {
  std::string a, b;
  Binder binder;
  binder.String("A", "name", &a).String("B", "Name", &b);
  // "NAME" has no exact match and goes to the first field matching without
  // regard to case; exact matches go to their own field.
  ASSERT_TRUE(binder.Bind(R"({"Name":"exact-b","name":"exact-a"})"));
  EXPECT_EQ(a, "exact-a");
  EXPECT_EQ(b, "exact-b");
  // Rebinding writes into the same variables again; b keeps "exact-b" from the first call because
  // no member targets it this time.
  ASSERT_TRUE(binder.Bind(R"({"NAME":"folded"})"));
  EXPECT_EQ(a, "folded");
  EXPECT_EQ(b, "exact-b");

  std::string user;
  Binder one;
  one.String("Username", "username", &user);
  // All three keys land on the one field in document order, so the last one wins.
  ASSERT_TRUE(one.Bind(R"({"username":"first","USERNAME":"second","UserName":"last"})"));
  EXPECT_EQ(user, "last");
}

// Escapes are decoded by the scanner. Unpaired surrogates and invalid bytes each become one fixed
// three-byte sequence in place of the bad unit, and the bind still succeeds.
TEST(BindTest, StringUnescaping) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u7b14")", "\xc3\xa9\xe7\xac\x94"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ude00\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},
      {"\"bad\xff\"", "bad\xef\xbf\xbd"},
      {"\"\xe7\xac\x94\"", "\xe7\xac\x94"},
  };
  for (const auto& c : cases) {
    std::string out;
    Binder b;
    b.String("S", "s", &out);
    ASSERT_TRUE(b.Bind("{\"s\":" + c.json + "}")) << c.json;
    EXPECT_EQ(out, c.want) << c.json;
  }
}

// Exercises the int64 path, where the scanner keeps a number's literal text and from_chars
// converts it.
TEST(BindTest, Int64Fields) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> want;  // nullopt: an error is expected
    std::string error;
  };
  // INT64_MAX and INT64_MIN are the accepted edges. One past the maximum, and any fraction or
  // exponent even when its value is whole, is refused with the literal quoted.
  const Case cases[] = {
      {"0", 0, ""},
      {"-12", -12, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt, "json: cannot unmarshal number 9223372036854775808 into field n of type int64"},
      {"1.5", std::nullopt, "json: cannot unmarshal number 1.5 into field n of type int64"},
      {"1.0", std::nullopt, "json: cannot unmarshal number 1.0 into field n of type int64"},
      {"1e3", std::nullopt, "json: cannot unmarshal number 1e3 into field n of type int64"},
      {"\"5\"", std::nullopt, "json: cannot unmarshal string into field n of type int64"},
  };
  for (const auto& c : cases) {
    // n starts at 77, a value no case expects, so a success case that stored nothing would be
    // caught.
    std::int64_t n = 77;
    Binder b;
    b.Int64("N", "n", &n);
    auto st = b.Bind("{\"n\":" + c.value + "}");
    if (c.want) {
      ASSERT_TRUE(st) << c.value << ": " << st.error().message();
      EXPECT_EQ(n, *c.want);
    } else {
      ASSERT_FALSE(st) << c.value;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(BindTest, NumberAndBoolRules) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The last case shows that each field reports only its first broken rule, and that Size's -1
  // passes because required rejects only zero.
  const Case cases[] = {
      {R"({"size":5,"total":3,"ok":true})", "<ok>"},
      {R"({"total":3,"ok":true})", Line("Size", "required")},
      {R"({"size":5,"total":0,"ok":true})", Line("Total", "min")},
      {R"({"size":5,"total":11,"ok":true})", Line("Total", "max")},
      {R"({"size":5,"total":3,"ok":false})", Line("Ok", "required")},
      {R"({"size":-1,"total":-5})", Line("Total", "min") + "\n" + Line("Ok", "required")},
  };
  for (const auto& c : cases) {
    // Start at zero and false, the not-given values, so absent members fail required.
    std::int64_t size = 0, total = 0;
    bool ok = false;
    Binder b;
    b.Int64("Size", "size", &size, Rules().Required())
        .Int64("Total", "total", &total, Rules().Min(1).Max(10))
        .Bool("Ok", "ok", &ok, Rules().Required());
    EXPECT_EQ(BindError(b, c.body), c.want) << c.body;
  }
}

// Optional fields tell absent from present-but-empty: null empties them even after an earlier
// value in the same body, while "" and false count as present.
TEST(BindTest, OptionalFields) {
  struct Case {
    std::string body;
    std::string want;
    std::optional<std::string> role;
    std::optional<bool> disabled;
  };
  const Case cases[] = {
      {"{}", "<ok>", std::nullopt, std::nullopt},
      {R"({"role":"admin"})", "<ok>", "admin", std::nullopt},
      {R"({"disabled":false})", "<ok>", std::nullopt, false},
      {R"({"role":null,"disabled":null})", "<ok>", std::nullopt, std::nullopt},
      {R"({"role":"admin","role":null})", "<ok>", std::nullopt, std::nullopt},
      {R"({"role":""})", "<ok>", "", std::nullopt},  // present: min is not a rule here
      {R"({"disabled":"yes"})", "json: cannot unmarshal string into field disabled of type bool", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string> role;
    std::optional<bool> disabled;
    Binder b;
    b.OptString("Role", "role", &role).OptBool("Disabled", "disabled", &disabled);
    EXPECT_EQ(BindError(b, c.body), c.want) << c.body;
    if (c.want == "<ok>") {
      EXPECT_EQ(role, c.role) << c.body;
      EXPECT_EQ(disabled, c.disabled) << c.body;
    }
  }
}

// On an optional, required means present and min then applies to the value, so null fails required
// while "" or 0 fail min. The last case shows email still checks a present empty string, while an
// absent optional without required passes silently.
TEST(BindTest, OptionalRules) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"{}", Line("Token", "required") + "\n" + Line("Count", "required")},
      {R"({"token":null,"count":null})", Line("Token", "required") + "\n" + Line("Count", "required")},
      {R"({"token":"","count":0})", Line("Token", "min") + "\n" + Line("Count", "min")},
      {R"({"token":"abc","count":2})", "<ok>"},
      {R"({"mail":""})", Line("Token", "required") + "\n" + Line("Count", "required") + "\n" + Line("Mail", "email")},
  };
  for (const auto& c : cases) {
    std::optional<std::string> token, mail;
    std::optional<std::int64_t> count;
    Binder b;
    b.OptString("Token", "token", &token, Rules().Required().Min(1))
        .OptInt64("Count", "count", &count, Rules().Required().Min(1))
        .OptString("Mail", "mail", &mail, Rules().Email());
    EXPECT_EQ(BindError(b, c.body), c.want) << c.body;
  }
}

// A plain string has no absent state, so rules without required still judge the empty default:
// Min(2) and Email both fail on {}.
TEST(BindTest, PlainTextRulesWithoutRequired) {
  std::string s;
  Binder b;
  b.String("Name", "name", &s, Rules().Min(2));
  EXPECT_EQ(BindError(b, "{}"), Line("Name", "min"));
  std::string mail;
  Binder m;
  m.String("Email", "email", &mail, Rules().Email());
  EXPECT_EQ(BindError(m, "{}"), Line("Email", "email"));
}

// Dotted, tagged, symbol-rich and quoted local parts, a trailing root dot and a non-ASCII address
// pass. Refused are a single-label domain, a final label with digits, leading, trailing or doubled
// dots, hyphens at label edges, spaces, a second @, an invalid byte and the empty string.
TEST(EmailTest, Forms) {
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {"ann@example.com", true},
      {"a.b+tag@sub.example.co", true},
      {"x@a-b.org", true},
      {"user@example.com.", true},
      {"o'neil!#$%&*/=?^_`{|}~-@ex.io", true},
      {"\"quoted name\"@example.com", true},
      {"\"a@b\"@example.com", true},
      {"\xe7\xac\x94@\xe4\xbe\x8b\xe5\xad\x90.\xe4\xb8\xad\xe5\x9b\xbd", true},
      {"ann@localhost", false},
      {"ann@example.c0m1", false},
      {"ann@example.1", false},
      {"ann", false},
      {"@example.com", false},
      {"ann@", false},
      {"a b@example.com", false},
      {".ann@example.com", false},
      {"ann.@example.com", false},
      {"a..b@example.com", false},
      {"ann@-example.com", false},
      {"ann@example-.com", false},
      {"ann@.example.com", false},
      {"ann@exa mple.com", false},
      {"ann@@example.com", false},
      {"ann@example.com\xff", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsEmailAddress(c.in), c.ok) << c.in;
  }
}

// Counting the outer object, kMaxJSONDepth levels of nesting are accepted. kMaxJSONDepth + 1
// opening brackets fail on the bracket that crosses the limit, before the missing closers could be
// reported.
TEST(JSONScanTest, DepthLimit) {
  const std::string deep_ok = "{\"a\":" + std::string(kMaxJSONDepth - 1, '[') + std::string(kMaxJSONDepth - 1, ']') + "}";
  auto ok = ScanJSONObject(deep_ok);
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->members.size(), 1u);
  EXPECT_EQ(ok->members[0].kind, JSONKind::kArray);

  const std::string too_deep = std::string(kMaxJSONDepth + 1, '[');
  auto bad = ScanJSONObject(too_deep);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid character '[' exceeded max depth");
}

// Nested objects and arrays are skipped as whole values and reported only by kind; numbers keep
// their literal text, which the int64 fields convert later.
TEST(JSONScanTest, KeepsOnlyTopLevelMembers) {
  auto v = ScanJSONObject(R"( {"a":{"b":1,"c":[2,{"d":3}]},"e":"f","g":-1.5e3,"h":false,"i":null} )");
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->members.size(), 5u);
  EXPECT_EQ(v->members[0].key, "a");
  EXPECT_EQ(v->members[0].kind, JSONKind::kObject);
  EXPECT_EQ(v->members[1].text, "f");
  EXPECT_EQ(v->members[2].kind, JSONKind::kNumber);
  EXPECT_EQ(v->members[2].text, "-1.5e3");
  EXPECT_EQ(v->members[3].kind, JSONKind::kBool);
  EXPECT_FALSE(v->members[3].boolean);
  EXPECT_EQ(v->members[4].kind, JSONKind::kNull);
}

// In-memory BodyReader that hands out the rest of data_ at most n bytes per call, and 0 once
// exhausted.
class FixedBody final : public BodyReader {
 public:
  explicit FixedBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // pos_ never passes data_.size(), so the subtraction cannot wrap.
    const std::size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// The body passes through Request::ReadAllBody and then Bind, so validation lines come out exactly
// as with Bind.
TEST(BindJSONTest, ReadsTheRequestBody) {
  Request req("POST", "/api/auth/register");
  req.SetBody(std::make_unique<FixedBody>(R"({"username":"an","email":"ann@example.com","password":"secret"})"));
  RegisterRequest r;
  auto st = BindJSON(req, r.MakeBinder());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), Line("Username", "min"));
}

// An empty stream reaches the scanner and gives "EOF", not a read error.
TEST(BindJSONTest, EmptyBodyIsEOF) {
  Request req("POST", "/api/notes");
  req.SetBody(std::make_unique<FixedBody>(""));
  std::string title;
  Binder b;
  b.String("Title", "title", &title);
  auto st = BindJSON(req, b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "EOF");
}

// The title alone is kMaxJSONBody bytes, so with the JSON around it the body exceeds the cap; the
// read fails with ErrBodyTooLarge and nothing is decoded.
TEST(BindJSONTest, OversizedBodyIsRefused) {
  Request req("POST", "/api/notes");
  req.SetBody(std::make_unique<FixedBody>("{\"title\":\"" + std::string(kMaxJSONBody, 'a') + "\"}"));
  std::string title;
  Binder b;
  b.String("Title", "title", &title);
  auto st = BindJSON(req, b);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrBodyTooLarge));
  EXPECT_EQ(st.error().message(), "http: request body too large");
}

}  // namespace
}  // namespace orventa::http
