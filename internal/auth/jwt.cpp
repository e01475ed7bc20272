/*
 * Builds and checks three kinds of signed token (access tokens, stream tickets and share tickets)
 * plus opaque refresh tokens. Each generator writes its own claims into a JSON object, appends the
 * registered claims and signs with HS256 through jws::Sign. Each parser runs jws::Verify, parses
 * the payload as an object and decodes members through DecodeMembers with a kind-specific decoder.
 * It then applies the time and audience checks that keep one kind from passing as another. The
 * access-token parser passes on detailed errors; the ticket parsers collapse every failure into
 * one error value.
 */
#include "internal/auth/jwt.h"

#include <cmath>
#include <limits>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "internal/auth/jws.h"
#include "internal/http/headers.h"
#include "internal/http/json.h"

namespace orventa::auth {

namespace {

namespace json = boost::json;

// Go-style member matching: the exact name, else the name without regard
// to ASCII letter case.
bool MemberIs(std::string_view key, std::string_view name) { return key == name || http::EqualFold(key, name); }

// Lower-case hex, two characters per byte: 32 bytes give 64 characters.
std::string HexEncode(const unsigned char* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0x0F];
  }
  return out;
}

// floor rounds toward negative infinity, so instants before the epoch land on the earlier whole
// second.
std::int64_t Seconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The members a registered-claims record writes, in their order; empty
// ones are left out.
void AppendRegistered(json::object& o, const RegisteredClaims& r) {
  // boost::json::object keeps insertion order, so set claims follow the kind's own members in the
  // order iss, sub, aud, exp, nbf, iat, jti.
  if (!r.Issuer.empty()) o["iss"] = r.Issuer;
  if (!r.Subject.empty()) o["sub"] = r.Subject;
  if (!r.Audience.empty()) {
    json::array aud;
    for (const auto& a : r.Audience) aud.emplace_back(a);
    o["aud"] = std::move(aud);
  }
  if (r.ExpiresAt) o["exp"] = *r.ExpiresAt;
  if (r.NotBefore) o["nbf"] = *r.NotBefore;
  if (r.IssuedAt) o["iat"] = *r.IssuedAt;
  if (!r.ID.empty()) o["jti"] = r.ID;
}

// The header always names HS256, and the same literal goes to jws::Sign, so header and MAC agree
// whatever the caller.
Result<std::string> SignClaims(std::string_view secret, const json::object& payload) {
  json::object header;
  header["alg"] = "HS256";
  header["typ"] = "JWT";
  return jws::Sign("HS256", secret, http::SerializeJSON(header), http::SerializeJSON(payload));
}

// Decoders of single members. A JSON null leaves the field unset.
Status DecodeInt64(const json::value& v, std::int64_t& out) {
  // Whole numbers only: a uint64 up to INT64_MAX is converted, while larger values and any double,
  // even 3.0, fail.
  if (v.is_null()) return Ok();
  if (v.is_int64()) {
    out = v.get_int64();
    return Ok();
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return Ok();
  }
  return Fail("token is malformed: claim is not an integer");
}

Status DecodeString(const json::value& v, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail("token is malformed: claim is not a string");
  out = std::string(v.get_string());
  return Ok();
}

// NumericDate: any JSON number, truncated to the whole second.
Status DecodeDate(const json::value& v, std::optional<std::int64_t>& out) {
  // Unlike the other decoders, null here clears a date that an earlier member set.
  if (v.is_null()) {
    out.reset();
    return Ok();
  }
  if (v.is_int64()) {
    out = v.get_int64();
    return Ok();
  }
  if (v.is_uint64()) {
    // Out-of-range dates clamp instead of failing: a uint64 above INT64_MAX becomes INT64_MAX, and
    // doubles are floored (100.7 gives 100, -0.5 gives -1) and clamped at ±9.2e18 so the cast
    // stays inside int64.
    out = v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
              ? std::numeric_limits<std::int64_t>::max()
              : static_cast<std::int64_t>(v.get_uint64());
    return Ok();
  }
  if (v.is_double()) {
    double d = std::floor(v.get_double());
    constexpr double kMax = 9.2e18;
    if (d >= kMax) {
      out = std::numeric_limits<std::int64_t>::max();
    } else if (d <= -kMax) {
      out = std::numeric_limits<std::int64_t>::min();
    } else {
      out = static_cast<std::int64_t>(d);
    }
    return Ok();
  }
  return Fail("token is malformed: date claim is not a number");
}

// "aud": one string or an array of strings.
Status DecodeAudience(const json::value& v, std::vector<std::string>& out) {
  // Cleared first, so a later "aud" member replaces an earlier one instead of merging; a single
  // string becomes a one-element list.
  out.clear();
  if (v.is_null()) return Ok();
  if (v.is_string()) {
    out.emplace_back(v.get_string());
    return Ok();
  }
  if (!v.is_array()) return Fail("token is malformed: aud is invalid");
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return Fail("token is malformed: aud is invalid");
    out.emplace_back(e.get_string());
  }
  return Ok();
}

// Decodes a registered claim member; false when key names none.
Result<bool> DecodeRegistered(std::string_view key, const json::value& v, RegisteredClaims& r) {
  Status st;
  // MemberIs lets "EXP" or "Iss" fill the same field as the lower-case names, and a spelling
  // decoded later overwrites an earlier one.
  if (MemberIs(key, "iss")) {
    st = DecodeString(v, r.Issuer);
  } else if (MemberIs(key, "sub")) {
    st = DecodeString(v, r.Subject);
  } else if (MemberIs(key, "aud")) {
    st = DecodeAudience(v, r.Audience);
  } else if (MemberIs(key, "exp")) {
    st = DecodeDate(v, r.ExpiresAt);
  } else if (MemberIs(key, "nbf")) {
    st = DecodeDate(v, r.NotBefore);
  } else if (MemberIs(key, "iat")) {
    st = DecodeDate(v, r.IssuedAt);
  } else if (MemberIs(key, "jti")) {
    st = DecodeString(v, r.ID);
  } else {
    return false;
  }
  if (!st) return std::unexpected(st.error());
  return true;
}

Result<json::object> ParsePayload(std::string_view payload_json) {
  boost::system::error_code ec;
  json::value v = json::parse(payload_json, ec);
  // Any non-object JSON, such as an array or a bare string, is rejected.
  if (ec || !v.is_object()) return Fail("token is malformed: could not JSON decode claim");
  return std::move(v.as_object());
}

// The time checks, without leeway: now must be before "exp" and not before
// "nbf"; both are optional.
Status CheckTimes(const RegisteredClaims& r, Clock::time_point now) {
  std::int64_t sec = Seconds(now);
  // With exp 100, second 100 is already expired; with nbf 100, second 99 is too early and 100
  // passes; now is floored to the second first.
  if (r.ExpiresAt && !(sec < *r.ExpiresAt)) return Fail("token has invalid claims: token is expired");
  if (r.NotBefore && sec < *r.NotBefore) return Fail("token has invalid claims: token is not valid yet");
  return Ok();
}

// Decodes every member of a claims object: own(key, value) decodes the
// members of the token's kind and answers nullopt for any other key, which
// is then read as a registered claim (or ignored when it is none).
template <typename Own>
Status DecodeMembers(const json::object& o, RegisteredClaims& registered, Own own) {
  for (const auto& kv : o) {
    // The kind's decoder is asked first, so its own names such as "uid" are never read as
    // registered claims; the first failing member stops decoding.
    std::optional<Status> st = own(kv.key(), kv.value());
    if (!st) {
      auto reg = DecodeRegistered(kv.key(), kv.value(), registered);
      if (!reg) return std::unexpected(reg.error());
      continue;
    }
    if (!*st) return *st;
  }
  return Ok();
}

Result<AccessClaims> DecodeAccess(const json::object& o) {
  AccessClaims c;
  // Members absent from the payload leave AccessClaims' fields as constructed; none of uid, uname,
  // role or ver is required.
  Status st = DecodeMembers(o, c.Registered, [&c](std::string_view key, const json::value& v) -> std::optional<Status> {
    if (MemberIs(key, "uid")) return DecodeInt64(v, c.UserID);
    if (MemberIs(key, "uname")) return DecodeString(v, c.Username);
    if (MemberIs(key, "role")) return DecodeString(v, c.Role);
    if (MemberIs(key, "ver")) return DecodeInt64(v, c.TokenVersion);
    return std::nullopt;
  });
  if (!st) return std::unexpected(st.error());
  return c;
}

Result<StreamClaims> DecodeStream(const json::object& o) {
  StreamClaims c;
  Status st = DecodeMembers(o, c.Registered, [&c](std::string_view key, const json::value& v) -> std::optional<Status> {
    if (MemberIs(key, "uid")) return DecodeInt64(v, c.UserID);
    if (MemberIs(key, "path")) return DecodeString(v, c.Path);
    if (MemberIs(key, "ver")) return DecodeInt64(v, c.TokenVersion);
    return std::nullopt;
  });
  if (!st) return std::unexpected(st.error());
  return c;
}

}  // namespace

Result<std::string> GenerateAccessToken(std::string_view secret, std::int64_t user_id, std::string_view username,
                                        std::string_view role, std::int64_t token_version, Clock::time_point now) {
  json::object o;
  o["uid"] = user_id;
  o["uname"] = username;
  o["role"] = role;
  o["ver"] = token_version;
  RegisteredClaims r;
  r.Issuer = kIssuer;
  r.Subject = std::to_string(user_id);
  // exp is now plus kAccessTokenTTLSeconds, floored like iat; sub repeats the user id in decimal.
  r.ExpiresAt = Seconds(now + std::chrono::seconds(kAccessTokenTTLSeconds));
  r.IssuedAt = Seconds(now);
  AppendRegistered(o, r);
  return SignClaims(secret, o);
}

Result<std::string> GenerateStreamToken(std::string_view secret, std::int64_t user_id, std::string_view path,
                                        std::int64_t token_version, Clock::time_point now) {
  json::object o;
  o["uid"] = user_id;
  o["path"] = path;
  o["ver"] = token_version;
  RegisteredClaims r;
  r.Issuer = kIssuer;
  r.Subject = std::to_string(user_id);
  // The audience separates a stream ticket from an access token, because ParseAccessToken rejects
  // any token that carries one.
  r.Audience = {std::string(kStreamAudience)};
  r.ExpiresAt = Seconds(now + std::chrono::seconds(kStreamTokenTTLSeconds));
  r.IssuedAt = Seconds(now);
  AppendRegistered(o, r);
  return SignClaims(secret, o);
}

Result<AccessClaims> ParseAccessToken(std::string_view secret, std::string_view token, Clock::time_point now) {
  auto verified = jws::Verify(secret, token);
  if (!verified) return std::unexpected(verified.error());
  auto payload = ParsePayload(verified->payload_json);
  if (!payload) return std::unexpected(payload.error());
  auto claims = DecodeAccess(*payload);
  if (!claims) return std::unexpected(claims.error());
  // Errors keep their detailed jws and claim messages here, unlike the two ticket parsers below.
  if (auto st = CheckTimes(claims->Registered, now); !st) return std::unexpected(st.error());
  // Tickets and other audience-bound tokens are not access tokens.
  if (!claims->Registered.Audience.empty()) return Fail("token has invalid claims: token has invalid audience");
  return claims;
}

Result<StreamClaims> ParseStreamToken(std::string_view secret, std::string_view token, Clock::time_point now) {
  auto verified = jws::Verify(secret, token);
  if (!verified) return Fail(ErrInvalidStreamToken);
  auto payload = ParsePayload(verified->payload_json);
  if (!payload) return Fail(ErrInvalidStreamToken);
  auto claims = DecodeStream(*payload);
  if (!claims || !CheckTimes(claims->Registered, now)) return Fail(ErrInvalidStreamToken);
  // A stream ticket must name a non-empty path and list kStreamAudience among its audiences, which
  // may be several.
  if (claims->Path.empty()) return Fail(ErrInvalidStreamToken);
  bool audience_ok = false;
  for (const auto& a : claims->Registered.Audience) audience_ok = audience_ok || a == kStreamAudience;
  if (!audience_ok) return Fail(ErrInvalidStreamToken);
  return claims;
}

Result<std::string> GenerateShareTicket(std::string_view secret, std::int64_t share_id, Clock::time_point now) {
  json::object o;
  o["sid"] = share_id;
  RegisteredClaims r;
  r.Issuer = kIssuer;
  r.Audience = {std::string(kShareTicketAudience)};
  r.ExpiresAt = Seconds(now + std::chrono::seconds(kShareTicketTTLSeconds));
  r.IssuedAt = Seconds(now);
  AppendRegistered(o, r);
  return SignClaims(secret, o);
}

Result<std::int64_t> ParseShareTicket(std::string_view secret, std::string_view token, Clock::time_point now) {
  auto verified = jws::Verify(secret, token);
  if (!verified) return Fail(ErrInvalidShareTicket);
  auto payload = ParsePayload(verified->payload_json);
  if (!payload) return Fail(ErrInvalidShareTicket);
  std::int64_t id = 0;
  bool hasID = false;
  RegisteredClaims r;
  // "sid", in any letter case, is this kind's only own member; hasID records that it appeared.
  Status st = DecodeMembers(*payload, r, [&](std::string_view key, const json::value& v) -> std::optional<Status> {
    if (!MemberIs(key, "sid")) return std::nullopt;
    hasID = true;
    return DecodeInt64(v, id);
  });
  // Only tickets carry this audience: an access token (none) or a stream
  // ticket never opens a share.
  if (!st || !hasID || !r.ExpiresAt || !CheckTimes(r, now) || r.Audience.size() != 1 ||
      r.Audience.front() != kShareTicketAudience) {
    // Reached when decoding fails, sid or exp is missing, the time check fails, or the audience is
    // anything but kShareTicketAudience alone.
    return Fail(ErrInvalidShareTicket);
  }
  return id;
}

Result<std::string> GenerateRefreshToken() {
  unsigned char buf[32];
  // 32 bytes from OpenSSL's private generator become a 64-character hex token; a generator failure
  // is returned as an error.
  if (RAND_priv_bytes(buf, sizeof buf) != 1) return Fail("failed to read random bytes");
  return HexEncode(buf, sizeof buf);
}

std::string HashToken(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Deterministic SHA-256 in lower-case hex, always 64 characters, so equal tokens give equal
  // hashes.
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return HexEncode(digest, sizeof digest);
}

namespace {
constexpr std::string_view kBearer = "Bearer ";
}  // namespace

bool hasBearerToken(const http::Request& req) {
  auto auth = req.Header("Authorization");
  // The prefix match is case-sensitive, so "bearer x" does not count as a Bearer header.
  return auth && auth->starts_with(kBearer);
}

std::string extractToken(const http::Request& req) {
  // A Bearer header wins over the access_token cookie even when the token after "Bearer " is
  // empty; with neither, the result is the empty string.
  if (hasBearerToken(req)) return std::string(req.Header("Authorization")->substr(kBearer.size()));
  auto cookie = req.Cookie("access_token");
  return cookie ? *cookie : std::string();
}

}  // namespace orventa::auth
