/*
 * Computes SHA-256 through OpenSSL's EVP interface: the constructor starts a context, Update feeds
 * it, HexDigest finalises it once, and HashAll drives a Reader to its end through one buffer. Any
 * failed OpenSSL call sets failed_, after which Update does nothing and HexDigest returns an empty
 * string.
 */
#include "internal/file/content_hash.h"

#include <openssl/evp.h>

#include <vector>

namespace orventa::file {

namespace {

constexpr std::size_t kHashBuffer = 1u << 20;

}  // namespace

void ContentHash::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

ContentHash::ContentHash() : ctx_(EVP_MD_CTX_new()) {
  failed_ = ctx_ == nullptr || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1;
}

ContentHash::~ContentHash() = default;

void ContentHash::Update(const char* data, std::size_t n) {
  if (failed_ || n == 0) return;
  failed_ = EVP_DigestUpdate(ctx_.get(), data, n) != 1;
}

std::string ContentHash::HexDigest() {
  if (failed_) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  failed_ = true;  // the context is spent either way
  if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // Each byte yields two digits, high nibble first: 0x3f gives "3f".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

Status HashAll(Reader& in, ContentHash& hash) {
  std::vector<char> buf(kHashBuffer);
  for (;;) {
    auto got = in.Read(buf.data(), buf.size());
    if (!got) return Fail(got.error());
    // A read of zero bytes is taken as the end of input.
    if (*got == 0) return Ok();
    hash.Update(buf.data(), *got);
  }
}

}  // namespace orventa::file
