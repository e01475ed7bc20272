/*
 * Tests the token functions of jwt.h and the jws helpers under them, pinning exact wire layouts as
 * well as refusals. Tokens come either from the Generate functions or are built by hand with
 * Signed and WithHeader, so the parsers can be fed headers and payloads the generators never
 * produce. Times start from kIssued, which sits 0.7 s into a second, so the tests can show that
 * issued times are cut to whole seconds while expiry is compared against the sub-second clock.
 * Each Parse function is also given the other kinds of token to show that none passes for another.
 */
#include "internal/auth/jwt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/auth/jws.h"

namespace orventa::auth {
namespace {

using namespace std::chrono_literals;

// The key under which every hand-built and generated token here is signed; tokens under any other
// key must fail.
constexpr std::string_view kSecret = "test-secret";
// The exact header every generator emits, byte for byte, with alg before typ.
constexpr std::string_view kHS256Header = R"({"alg":"HS256","typ":"JWT"})";

// 2025-03-07T10:00:00Z plus 0.7 s.
const Clock::time_point kIssued = Clock::time_point(1741341600s) + 700ms;
// The whole-second value that iat and exp are built from; kIssued's extra 700 ms must not show up
// in any claim.
constexpr std::int64_t kIssuedSec = 1741341600;

// Returns the base64url-decoded segment at index (0 header, 1 payload, 2 signature) by skipping
// index dots; a segment that fails to decode fails the test and yields an empty string.
std::string Part(const std::string& token, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  std::size_t end = token.find('.', start);
  // With no further dot, the substring runs to the end, which is how the signature segment is
  // taken.
  auto decoded = jws::Base64URLDecode(token.substr(start, end == std::string::npos ? std::string::npos : end - start));
  EXPECT_TRUE(decoded.has_value());
  return decoded.value_or("");
}

// Signs payload with a header naming alg, so tests can make HS384 and HS512 tokens or sign under
// another key; a failed Sign fails the test and yields an empty token.
std::string Signed(std::string_view alg, std::string_view payload, std::string_view key = kSecret) {
  std::string header = std::string(R"({"alg":")") + std::string(alg) + R"(","typ":"JWT"})";
  auto t = jws::Sign(alg, key, header, payload);
  EXPECT_TRUE(t.has_value());
  return t.value_or("");
}

// A token with any header and a signature computed under HS256.
std::string WithHeader(std::string_view header, std::string_view payload) {
  // Unlike Signed, the header is taken verbatim, so an unsupported or missing alg still carries a
  // valid HS256 signature and a refusal can only come from the header check.
  std::string input = jws::Base64URLEncode(header) + "." + jws::Base64URLEncode(payload);
  return input + "." + jws::Base64URLEncode(*jws::HMAC("HS256", kSecret, input));
}

// Base64url here is unpadded and uses the '-' and '_' alphabet; the byte vector checks both of
// those characters.
TEST(Base64URL, RoundTripsAndRejectsForeignCharacters) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xfe", "-__-"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(jws::Base64URLEncode(plain), encoded);
    EXPECT_EQ(jws::Base64URLDecode(encoded), plain);
  }
  // Padding, '+', '/', a lone leftover character, a space and a newline must each make decoding
  // fail rather than be skipped.
  for (std::string_view bad : {"Zg==", "Zm9v+", "Zm9v/", "Z", "Zm 9v", "Zm9v\n"}) {
    EXPECT_FALSE(jws::Base64URLDecode(bad).has_value()) << bad;
  }
}

// High nibble first, then low: byte 0xAB gives "a" then "b".
std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(HMAC, KnownAnswers) {
  // RFC 4231, test case 2.
  const std::string data = "what do ya want for nothing?";
  EXPECT_EQ(Hex(*jws::HMAC("HS256", "Jefe", data)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(*jws::HMAC("HS384", "Jefe", data)),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
  EXPECT_EQ(Hex(*jws::HMAC("HS512", "Jefe", data)),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  // Keys longer than the block are hashed first; an empty key is a key.
  EXPECT_EQ(Hex(*jws::HMAC("HS256", std::string(200, 'k'), "data")),
            "0163658d479ec73f2b801df07141db1426aaae2c6b5e8e6d9e6789f92f5e2b4f");
  EXPECT_EQ(Hex(*jws::HMAC("HS256", "", "data")), "e528c4d99e6177f5841f712a143b90843299a4aa181a06501422d9ca862bd2a5");
  // An algorithm name outside the HMAC family gives no value rather than a MAC.
  EXPECT_FALSE(jws::HMAC("RS256", "k", "data").has_value());
}

TEST(AccessToken, ExactHeaderAndPayloadLayout) {
  auto token = GenerateAccessToken(kSecret, 7, "alice", "user", 3, kIssued);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(Part(*token, 0), kHS256Header);
  // Members appear in this fixed order; exp is iat plus 900 (15 × 60), and iat is kIssuedSec with
  // the 700 ms dropped.
  EXPECT_EQ(Part(*token, 1), R"({"uid":7,"uname":"alice","role":"user","ver":3,"iss":"orventa","sub":"7","exp":)" +
                                 std::to_string(kIssuedSec + 900) + R"(,"iat":)" + std::to_string(kIssuedSec) + "}");
  // The signature is HMAC-SHA256 over the first two parts.
  std::string input = token->substr(0, token->rfind('.'));
  // The decoded signature segment holds the raw MAC bytes, not hex.
  EXPECT_EQ(Part(*token, 2), *jws::HMAC("HS256", kSecret, input));
}

TEST(AccessToken, NamesAreEscapedAndRoundTrip) {
  auto token = GenerateAccessToken(kSecret, 1, "a<b>&c\"", "admin", 1, kIssued);
  ASSERT_TRUE(token.has_value());
  EXPECT_NE(Part(*token, 1).find(R"("uname":"a\u003cb\u003e\u0026c\"")"), std::string::npos) << Part(*token, 1);
  auto claims = ParseAccessToken(kSecret, *token, kIssued);
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  EXPECT_EQ(claims->Username, "a<b>&c\"");
  EXPECT_EQ(claims->Role, "admin");
}

TEST(AccessToken, ParsesItsOwnClaims) {
  auto token = GenerateAccessToken(kSecret, 42, "bob", "admin", 9, kIssued);
  auto claims = ParseAccessToken(kSecret, *token, kIssued);
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  EXPECT_EQ(claims->UserID, 42);
  EXPECT_EQ(claims->Username, "bob");
  EXPECT_EQ(claims->Role, "admin");
  EXPECT_EQ(claims->TokenVersion, 9);
  EXPECT_EQ(claims->GetIssuer(), "orventa");
  EXPECT_EQ(claims->GetSubject(), "42");
  EXPECT_EQ(claims->GetIssuedAt(), kIssuedSec);
  EXPECT_EQ(claims->GetExpirationTime(), kIssuedSec + 900);
  EXPECT_FALSE(claims->GetNotBefore().has_value());
  EXPECT_TRUE(claims->GetAudience().empty());
}

// Expiry is compared with the full clock: at exp minus 100 ms the token holds, at exactly exp it
// is refused, so a token is live only while now < exp.
TEST(AccessToken, ExpiresAtTheFirstInstantOfItsExpirySecond) {
  auto token = GenerateAccessToken(kSecret, 1, "a", "user", 1, kIssued);
  const auto exp = Clock::time_point(std::chrono::seconds(kIssuedSec + 900));
  EXPECT_TRUE(ParseAccessToken(kSecret, *token, exp - 100ms).has_value());
  EXPECT_FALSE(ParseAccessToken(kSecret, *token, exp).has_value());
  EXPECT_FALSE(ParseAccessToken(kSecret, *token, exp + 1h).has_value());
}

TEST(AccessToken, TimeClaims) {
  // The clock sits half-way through second 1000, so each case below falls clearly on one side of
  // it.
  const auto now = Clock::time_point(1000s) + 500ms;
  struct Case {
    const char* payload;
    bool ok;
  } cases[] = {
      {R"({"uid":1,"ver":1})", true},                        // no exp: no time limit
      {R"({"uid":1,"ver":1,"exp":1001})", true},
      {R"({"uid":1,"ver":1,"exp":1000})", false},
      {R"({"uid":1,"ver":1,"exp":1000.9})", false},          // dates are whole seconds
      {R"({"uid":1,"ver":1,"exp":null})", true},
      {R"({"uid":1,"ver":1,"nbf":1000})", true},
      {R"({"uid":1,"ver":1,"nbf":1001})", false},
      {R"({"uid":1,"ver":1,"iat":99999999})", true},        // iat is not checked
      {R"({"uid":1,"ver":1,"exp":"2000"})", false},
  };
  for (const auto& c : cases) {
    // Cases traced against 1000.5: exp 1001 is later, so it passes; exp 1000 is earlier and fails;
    // a fractional or string exp is refused outright; a null exp counts as absent; nbf 1000 has
    // passed but nbf 1001 has not.
    EXPECT_EQ(ParseAccessToken(kSecret, Signed("HS256", c.payload), now).has_value(), c.ok) << c.payload;
  }
}

TEST(AccessToken, AlgorithmsAndSignatures) {
  const std::string payload = R"({"uid":5,"uname":"x","role":"user","ver":2})";
  EXPECT_TRUE(ParseAccessToken(kSecret, Signed("HS256", payload)).has_value());
  EXPECT_TRUE(ParseAccessToken(kSecret, Signed("HS384", payload)).has_value());
  EXPECT_TRUE(ParseAccessToken(kSecret, Signed("HS512", payload)).has_value());
  // The same payload under another key must fail on its signature.
  EXPECT_FALSE(ParseAccessToken(kSecret, Signed("HS256", payload, "other-secret")).has_value());

  const std::string refused[] = {
      WithHeader(R"({"alg":"RS256","typ":"JWT"})", payload),
      WithHeader(R"({"alg":"ES256","typ":"JWT"})", payload),
      WithHeader(R"({"alg":"none","typ":"JWT"})", payload),
      WithHeader(R"({"alg":"hs256","typ":"JWT"})", payload),
      WithHeader(R"({"typ":"JWT"})", payload),
      WithHeader(R"({"alg":256})", payload),
      WithHeader(R"(["HS256"])", payload),
      jws::Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." + jws::Base64URLEncode(payload) + ".",
  };
  // Refused: every non-HMAC or lowercase algorithm, a missing or non-string alg, a header that is
  // not an object, and an unsigned "none" token with an empty signature.
  for (const auto& t : refused) EXPECT_FALSE(ParseAccessToken(kSecret, t).has_value()) << t;

  // A signature made for HS256 but labelled HS384 does not verify.
  std::string hs256 = Signed("HS256", payload);
  // Keeps the HS256 payload and signature but swaps in an HS384 header; verification recomputes
  // under HS384 and the bytes cannot match.
  std::string relabelled = jws::Base64URLEncode(R"({"alg":"HS384","typ":"JWT"})") + hs256.substr(hs256.find('.'));
  EXPECT_FALSE(ParseAccessToken(kSecret, relabelled).has_value());
}

TEST(AccessToken, MalformedTokens) {
  std::string good = Signed("HS256", R"({"uid":5,"ver":2})");
  std::string tampered = good;
  // Flips the lowest bit of the third payload character, so the signature no longer covers the
  // payload.
  tampered[good.find('.') + 3] ^= 1;
  const std::string bad[] = {
      "",
      "abc",
      "a.b",
      good + ".x",
      good + "=",
      tampered,
      good.substr(0, good.size() - 2),
      Signed("HS256", R"(not json)"),
      Signed("HS256", R"([1,2])"),
      Signed("HS256", R"({"uid":"5","ver":2})"),
      Signed("HS256", R"({"uid":1.5,"ver":2})"),
      Signed("HS256", R"({"uid":5,"ver":2,"iss":7})"),
  };
  // Refused: too few or too many segments, padding, a damaged or shortened signature, a payload
  // that is not a JSON object, a uid that is a string or a fraction, and an iss that is not a
  // string.
  for (const auto& t : bad) EXPECT_FALSE(ParseAccessToken(kSecret, t).has_value()) << t;
}

TEST(AccessToken, RefusesAnyAudience) {
  for (const char* payload : {R"({"uid":1,"ver":1,"aud":"x"})", R"({"uid":1,"ver":1,"aud":["x"]})",
                              R"({"uid":1,"ver":1,"aud":""})"}) {
    // Any aud member, even an empty string, makes an access token invalid.
    EXPECT_FALSE(ParseAccessToken(kSecret, Signed("HS256", payload)).has_value()) << payload;
  }
  auto ticket = GenerateStreamToken(kSecret, 1, "a.mp3", 1);
  // A stream ticket carries an audience, so it can never pass as an access token.
  EXPECT_FALSE(ParseAccessToken(kSecret, *ticket).has_value());
}

TEST(AccessToken, MemberNamesMatchWithoutLetterCaseAndUnknownOnesAreIgnored) {
  // "UID" and "Ver" fill uid and ver, and the unknown "extra" member, even with nested values, is
  // skipped without error.
  auto claims = ParseAccessToken(kSecret, Signed("HS256", R"({"UID":3,"Ver":4,"extra":{"a":[1]}})"));
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->UserID, 3);
  EXPECT_EQ(claims->TokenVersion, 4);
}

TEST(StreamToken, ExactPayloadAndRoundTrip) {
  auto ticket = GenerateStreamToken(kSecret, 7, "music/a&b.mp3", 2, kIssued);
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(Part(*ticket, 0), kHS256Header);
  EXPECT_EQ(Part(*ticket, 1), R"({"uid":7,"path":"music/a\u0026b.mp3","ver":2,"iss":"orventa","sub":"7",)"
                              R"("aud":["media-stream"],"exp":)" +
                                  std::to_string(kIssuedSec + 21600) + R"(,"iat":)" + std::to_string(kIssuedSec) +
                                  "}");
  auto claims = ParseStreamToken(kSecret, *ticket, kIssued);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->UserID, 7);
  EXPECT_EQ(claims->Path, "music/a&b.mp3");
  EXPECT_EQ(claims->TokenVersion, 2);
  // Exactly at exp the ticket is refused, as with access tokens.
  EXPECT_FALSE(ParseStreamToken(kSecret, *ticket, Clock::time_point(std::chrono::seconds(kIssuedSec + 21600)))
                   .has_value());
}

TEST(ShareTicket, OpensOnlyItsShareForAnHour) {
  auto ticket = GenerateShareTicket(kSecret, 42, kIssued);
  ASSERT_TRUE(ticket.has_value());
  // At kIssued + 3599 s the clock reads kIssuedSec + 3599.7, still before exp (kIssuedSec + 3600),
  // so the ticket holds; at kIssued + 3600 s it reads kIssuedSec + 3600.7 and is refused.
  auto id = ParseShareTicket(kSecret, *ticket, kIssued + 3599s);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, 42);
  const std::pair<std::string, Clock::time_point> refused[] = {
      {*ticket, kIssued + 3600s},
      {*GenerateShareTicket("other", 42, kIssued), kIssued},
      // Other kinds of token signed with the same key.
      {*GenerateAccessToken(kSecret, 42, "a", "user", 1, kIssued), kIssued},
      {*GenerateStreamToken(kSecret, 42, "a.mp3", 1, kIssued), kIssued},
      // A ticket must carry the share, an expiry and only its audience.
      {Signed("HS256", R"({"aud":["share-ticket"],"exp":9999999999})"), kIssued},
      {Signed("HS256", R"({"sid":42,"aud":["share-ticket"]})"), kIssued},
      {Signed("HS256", R"({"sid":42,"aud":["share-ticket","media-stream"],"exp":9999999999})"), kIssued},
      {Signed("HS256", R"({"sid":"42","aud":["share-ticket"],"exp":9999999999})"), kIssued},
      {"garbage", kIssued},
  };
  for (const auto& [t, at] : refused) {
    auto r = ParseShareTicket(kSecret, t, at);
    ASSERT_FALSE(r.has_value()) << t;
    // Every cause, from a foreign key to plain garbage, must surface as the same
    // ErrInvalidShareTicket.
    EXPECT_TRUE(r.error().Is(ErrInvalidShareTicket));
  }
  // Nor does a ticket pass as an access token or a stream ticket.
  EXPECT_FALSE(ParseAccessToken(kSecret, *ticket, kIssued).has_value());
  // The share audience keeps a ticket from passing as either of the other tokens.
  EXPECT_FALSE(ParseStreamToken(kSecret, *ticket, kIssued).has_value());
}

TEST(StreamToken, EveryFailureIsTheOneError) {
  // Refused: an access token (no audience), a ticket with an empty path (it is generated but
  // refused on parsing), another key, a wrong or missing audience, an exp long past, an unsigned
  // header, and garbage.
  const std::string refused[] = {
      *GenerateAccessToken(kSecret, 1, "a", "user", 1),
      *GenerateStreamToken(kSecret, 1, "", 1),
      *GenerateStreamToken("other", 1, "a.mp3", 1),
      Signed("HS256", R"({"uid":1,"path":"a.mp3","ver":1,"aud":["other"]})"),
      Signed("HS256", R"({"uid":1,"path":"a.mp3","ver":1})"),
      Signed("HS256", R"({"uid":1,"path":"a.mp3","ver":1,"aud":["media-stream"],"exp":1})"),
      WithHeader(R"({"alg":"none"})", R"({"uid":1,"path":"a.mp3","ver":1,"aud":["media-stream"]})"),
      "garbage",
  };
  for (const auto& t : refused) {
    auto r = ParseStreamToken(kSecret, t);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_TRUE(r.error().Is(ErrInvalidStreamToken));
    // Callers see one fixed message, so a failure never says which check tripped.
    EXPECT_EQ(r.error().message(), "invalid stream token");
  }
  // The audience may be one string, or hold the stream audience among others.
  EXPECT_TRUE(ParseStreamToken(kSecret, Signed("HS256", R"({"uid":1,"path":"a","ver":1,"aud":"media-stream"})"))
                  .has_value());
  // Unlike a share ticket, a stream ticket may hold other audiences beside its own, in either
  // string or array form.
  EXPECT_TRUE(
      ParseStreamToken(kSecret, Signed("HS512", R"({"uid":1,"path":"a","ver":1,"aud":["x","media-stream"]})"))
          .has_value());
}

TEST(RefreshToken, SixtyFourLowercaseHexDigitsEachTimeNew) {
  auto a = GenerateRefreshToken();
  auto b = GenerateRefreshToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws must differ; equal tokens would mean the random source repeats.
  EXPECT_NE(*a, *b);
}

TEST(HashToken, SHA256OfTheTextInLowercaseHex) {
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The hash depends only on the text, which is what lets a stored hash be matched against a
  // presented token.
  EXPECT_EQ(HashToken("abc"), HashToken("abc"));
}

TEST(ExtractToken, HeaderThenCookie) {
  struct Case {
    const char* authorization;  // nullptr: no header
    const char* cookie;         // nullptr: no cookie header
    const char* want;
  } cases[] = {
      {"Bearer abc", nullptr, "abc"},
      {"Bearer abc", "access_token=cookie", "abc"},
      {"Bearer ", "access_token=cookie", ""},
      {"Bearer  spaced ", nullptr, " spaced "},
      {"bearer abc", "access_token=cookie", "cookie"},
      {"Basic dXNlcjpwdw==", "access_token=cookie", "cookie"},
      {"Bearer", "access_token=cookie", "cookie"},
      {nullptr, "a=1; access_token=cookie", "cookie"},
      {nullptr, "access_token=", ""},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    http::Request req("GET", "/api/auth/me");
    if (c.authorization) req.Headers().Add("Authorization", c.authorization);
    if (c.cookie) req.Headers().Add("Cookie", c.cookie);
    EXPECT_EQ(extractToken(req), c.want) << (c.authorization ? c.authorization : "-") << " / "
                                         << (c.cookie ? c.cookie : "-");
  }
}

}  // namespace
}  // namespace orventa::auth
