// AWS Signature Version 4 for S3 requests: the canonical request, the
// string to sign and the Authorization header, computed with OpenSSL.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orventa::s3 {

// The hash S3 accepts in x-amz-content-sha256 for a body that is streamed
// without being hashed first.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct Credentials {
  std::string AccessKey;
  std::string SecretKey;
  std::string Region;
  std::string Service = "s3";
};

struct Header {
  std::string Name;
  std::string Value;
};

// One request as the signature sees it.
struct SignInput {
  std::string Method;
  std::string Path;   // URI-encoded absolute path, as sent
  std::vector<std::pair<std::string, std::string>> Query;  // raw names and values
  std::vector<Header> Headers;  // every header to sign (host and x-amz-date included)
  std::string PayloadHash;      // hex SHA-256 of the body, or kUnsignedPayload
  std::string AmzDate;          // "YYYYMMDDTHHMMSSZ"
};

// Lowercase hex of the SHA-256 of data.
std::string Sha256Hex(std::string_view data);
// Raw HMAC-SHA256 of data under key.
std::string HmacSha256(std::string_view key, std::string_view data);
// RFC 3986 percent-encoding of everything but unreserved characters; "/"
// stays when keepSlash (object key paths).
std::string UriEncode(std::string_view s, bool keepSlash);
// "name=value&..." encoded and sorted by name then value: the query string
// both of the canonical request and of the URL sent.
std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> query);

std::string CanonicalRequest(const SignInput& in, std::string* signedHeaders);
std::string StringToSign(const Credentials& cred, const SignInput& in);
// The value of the Authorization header.
std::string Authorization(const Credentials& cred, const SignInput& in);

// "YYYYMMDDTHHMMSSZ" of a Unix time.
std::string AmzDate(long long unixSeconds);

}  // namespace orventa::s3
