// JWS compact serialisation with HMAC-SHA2 (RFC 7515, 7518): the signing
// primitives behind the access tokens and stream tickets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace orventa::auth::jws {

// Base64url without padding.
std::string Base64URLEncode(std::string_view data);
// Strict inverse of Base64URLEncode: no padding, no white space, no
// characters outside the url-safe alphabet.
std::optional<std::string> Base64URLDecode(std::string_view text);

// HMAC of data under key with "HS256", "HS384" or "HS512"; nullopt for any
// other algorithm name.
std::optional<std::string> HMAC(std::string_view alg, std::string_view key, std::string_view data);

// header.payload.signature from the JSON texts of header and payload.
Result<std::string> Sign(std::string_view alg, std::string_view key, std::string_view header_json,
                         std::string_view payload_json);

// The decoded parts of a compact token whose signature verified.
struct Verified {
  std::string alg;
  std::string header_json;
  std::string payload_json;
};

// Splits and decodes the token, requires an "alg" of the HMAC-SHA2 family
// in its header and checks the signature under that algorithm in constant
// time.
Result<Verified> Verify(std::string_view key, std::string_view token);

}  // namespace orventa::auth::jws
