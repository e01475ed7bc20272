/*
 * Implements compact JWS signing and verification with HMAC-SHA2 over OpenSSL digests. Sign
 * base64url-encodes header and payload, joins them with a dot and appends the encoded HMAC of that
 * text. Verify splits a token at its two dots, decodes the parts, takes the algorithm from the
 * header and recomputes the HMAC over the received first two segments. HMAC builds the keyed hash
 * from inner and outer padded passes, with digests fetched once and shared by every call.
 */
#include "internal/auth/jws.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace orventa::auth::jws {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its 6-bit index in kAlphabet, or -1 outside it, so the decoder rejects '=',
// '+', '/' and white space with one lookup.
constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

struct MDFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
using MDPtr = std::unique_ptr<EVP_MD, MDFree>;

// The three digests, fetched from the provider once: a fetch per token
// would cost more than the hashing itself. Read-only after start.
struct Digests {
  MDPtr sha256{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  MDPtr sha384{EVP_MD_fetch(nullptr, "SHA384", nullptr)};
  MDPtr sha512{EVP_MD_fetch(nullptr, "SHA512", nullptr)};
};

// Exact, case-sensitive names only; anything else, "none" included, yields nullptr, which both
// HMAC and Verify treat as unsupported. The local static is initialised once, on first use.
const EVP_MD* Digest(std::string_view alg) {
  static const Digests digests;
  if (alg == "HS256") return digests.sha256.get();
  if (alg == "HS384") return digests.sha384.get();
  if (alg == "HS512") return digests.sha512.get();
  return nullptr;
}

struct MDCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// H(part1 || part2) into out; false on failure.
bool Hash(EVP_MD_CTX* ctx, const EVP_MD* md, std::string_view part1, std::string_view part2, unsigned char* out,
          unsigned int* len) {
  // Each call reinitialises ctx, so one context serves several hashes in a row; the && chain stops
  // at the first failing step.
  return EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, part1.data(), part1.size()) == 1 &&
         EVP_DigestUpdate(ctx, part2.data(), part2.size()) == 1 && EVP_DigestFinal_ex(ctx, out, len) == 1;
}

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  // Four characters per full three bytes, plus two or three for a one- or two-byte tail, without
  // '=' padding: 4 bytes give 4 + 2 = 6, as (4*4+2)/3 = 6.
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t n = (static_cast<unsigned char>(data[i]) << 16) |
                      (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  // A length of 4k+1 leaves a lone character with only 6 bits, too few for a byte, so the encoder
  // never produces it.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    std::int8_t v = kDecode[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    // Bits collect six at a time and a byte is emitted once eight are available; two characters
    // give 12 bits, so one byte, and the four leftover bits are dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::optional<std::string> HMAC(std::string_view alg, std::string_view key, std::string_view data) {
  // RFC 2104 over a pre-fetched digest.
  const EVP_MD* md = Digest(alg);
  if (md == nullptr) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return std::nullopt;
  // SHA-256 has a 64-byte block and SHA-384/512 a 128-byte one, which fits k0; a larger block is
  // refused rather than overrunning it.
  const auto block = static_cast<std::size_t>(EVP_MD_get_block_size(md));
  unsigned char k0[EVP_MAX_MD_SIZE * 2] = {0};  // block sizes are at most 128 bytes
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (block > sizeof k0) return std::nullopt;
  // A key longer than a block is replaced by its digest; a shorter one stays zero-padded to the
  // block by k0's initialiser.
  if (key.size() > block) {
    if (!Hash(ctx.get(), md, key, {}, k0, &len)) return std::nullopt;
  } else {
    std::copy(key.begin(), key.end(), k0);
  }
  unsigned char pad[sizeof k0];
  // Inner pass hashes the key xor 0x36 followed by data; the outer pass hashes the key xor 0x5c
  // followed by that inner digest, writing back into digest only after it has been fed in.
  for (std::size_t i = 0; i < block; ++i) pad[i] = k0[i] ^ 0x36;
  bool ok = Hash(ctx.get(), md, std::string_view(reinterpret_cast<const char*>(pad), block), data, digest, &len);
  for (std::size_t i = 0; i < block; ++i) pad[i] = k0[i] ^ 0x5c;
  ok = ok && Hash(ctx.get(), md, std::string_view(reinterpret_cast<const char*>(pad), block),
                  std::string_view(reinterpret_cast<const char*>(digest), len), digest, &len);
  OPENSSL_cleanse(k0, sizeof k0);
  OPENSSL_cleanse(pad, sizeof pad);
  if (!ok) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(digest), len);
}

Result<std::string> Sign(std::string_view alg, std::string_view key, std::string_view header_json,
                         std::string_view payload_json) {
  std::string signing_input = Base64URLEncode(header_json);
  signing_input += '.';
  signing_input += Base64URLEncode(payload_json);
  auto mac = HMAC(alg, key, signing_input);
  if (!mac) return Fail("failed to sign token");
  signing_input += '.';
  signing_input += Base64URLEncode(*mac);
  return signing_input;
}

Result<Verified> Verify(std::string_view key, std::string_view token) {
  // Exactly two dots are required; one dot, or a third after the second, gives the same
  // segment-count error.
  std::size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return Fail("token contains an invalid number of segments");
  std::size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail("token contains an invalid number of segments");
  }
  std::string_view header_b64 = token.substr(0, dot1);
  std::string_view payload_b64 = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sig_b64 = token.substr(dot2 + 1);

  Verified out;
  auto header = Base64URLDecode(header_b64);
  if (!header) return Fail("token is malformed: could not base64 decode header");
  auto payload = Base64URLDecode(payload_b64);
  if (!payload) return Fail("token is malformed: could not base64 decode claim");

  boost::system::error_code ec;
  boost::json::value hv = boost::json::parse(*header, ec);
  if (ec || !hv.is_object()) return Fail("token is malformed: could not JSON decode header");
  const boost::json::value* alg = hv.as_object().if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return Fail("token is unverifiable: signing method (alg) is unavailable");
  out.alg = std::string(alg->as_string());
  // The header picks the algorithm, but only names Digest knows pass, so "none" and non-HMAC names
  // fail before any signature work.
  if (Digest(out.alg) == nullptr) return Fail("unexpected signing method");

  auto sig = Base64URLDecode(sig_b64);
  if (!sig) return Fail("token signature is invalid: could not base64 decode signature");
  auto expected = HMAC(out.alg, key, token.substr(0, dot2));
  if (!expected) return Fail("token signature is invalid");
  // CRYPTO_memcmp takes time independent of where bytes differ but needs equal lengths, hence the
  // size check first.
  if (sig->size() != expected->size() || CRYPTO_memcmp(sig->data(), expected->data(), sig->size()) != 0) {
    return Fail("token signature is invalid: signature is invalid");
  }
  out.header_json = std::move(*header);
  out.payload_json = std::move(*payload);
  return out;
}

}  // namespace orventa::auth::jws
