#include "internal/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

namespace orventa::s3 {

namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leading and trailing blanks dropped, inner runs of blanks made one space.
std::string trimValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string credentialScope(const Credentials& cred, const SignInput& in) {
  return in.AmzDate.substr(0, 8) + "/" + cred.Region + "/" + cred.Service + "/aws4_request";
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return hex(md, n);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string UriEncode(std::string_view s, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> query) {
  for (auto& [k, v] : query) {
    k = UriEncode(k, false);
    v = UriEncode(v, false);
  }
  std::sort(query.begin(), query.end());
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

std::string CanonicalRequest(const SignInput& in, std::string* signedHeaders) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(in.Headers.size());
  for (const Header& h : in.Headers) headers.emplace_back(lower(h.Name), trimValue(h.Value));
  std::sort(headers.begin(), headers.end());
  // Repeated names join their values with commas, in the order given.
  std::vector<std::pair<std::string, std::string>> merged;
  for (auto& h : headers) {
    if (!merged.empty() && merged.back().first == h.first) {
      merged.back().second += "," + h.second;
    } else {
      merged.push_back(std::move(h));
    }
  }
  std::string names;
  std::string out = in.Method + "\n" + (in.Path.empty() ? "/" : in.Path) + "\n" + CanonicalQuery(in.Query) + "\n";
  for (const auto& [k, v] : merged) {
    out += k + ":" + v + "\n";
    if (!names.empty()) names.push_back(';');
    names += k;
  }
  out += "\n" + names + "\n" + in.PayloadHash;
  if (signedHeaders != nullptr) *signedHeaders = std::move(names);
  return out;
}

std::string StringToSign(const Credentials& cred, const SignInput& in) {
  return "AWS4-HMAC-SHA256\n" + in.AmzDate + "\n" + credentialScope(cred, in) + "\n" +
         Sha256Hex(CanonicalRequest(in, nullptr));
}

std::string Authorization(const Credentials& cred, const SignInput& in) {
  std::string signedHeaders;
  const std::string canonical = CanonicalRequest(in, &signedHeaders);
  const std::string scope = credentialScope(cred, in);
  const std::string toSign = "AWS4-HMAC-SHA256\n" + in.AmzDate + "\n" + scope + "\n" + Sha256Hex(canonical);
  std::string key = HmacSha256("AWS4" + cred.SecretKey, in.AmzDate.substr(0, 8));
  key = HmacSha256(key, cred.Region);
  key = HmacSha256(key, cred.Service);
  key = HmacSha256(key, "aws4_request");
  const std::string sig = HmacSha256(key, toSign);
  return "AWS4-HMAC-SHA256 Credential=" + cred.AccessKey + "/" + scope + ",SignedHeaders=" + signedHeaders +
         ",Signature=" + hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

std::string AmzDate(long long unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace orventa::s3
