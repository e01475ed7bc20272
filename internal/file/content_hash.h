// SHA-256 of file contents, computed as the bytes pass by: uploads that a
// backup will verify hash what they store while they store it, so the
// verification reads nothing again.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "internal/common/error.h"
#include "internal/common/reader.h"

struct evp_md_ctx_st;

namespace orventa::file {

class ContentHash {
 public:
  ContentHash();
  ~ContentHash();
  ContentHash(const ContentHash&) = delete;
  ContentHash& operator=(const ContentHash&) = delete;

  void Update(const char* data, std::size_t n);
  // The digest as 64 lower-case hexadecimal digits; "" when OpenSSL failed
  // at any step (a digest that cannot be trusted is no digest). Call once.
  std::string HexDigest();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
  bool failed_ = false;
};

// A source that, when asked to hash, hashes every byte read through it.
// Hashing, it offers no descriptor of its own, so copies from it pass
// through Read (and through the hash); otherwise it passes in's descriptor
// on, so a copy from a local file stays in the kernel.
class HashingReader final : public Reader {
 public:
  HashingReader(Reader& in, bool hash) : in_(in) {
    if (hash) hash_.emplace();
  }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = in_.Read(buf, n);
    if (hash_ && got && *got > 0) hash_->Update(buf, *got);
    return got;
  }
  int LocalFd() const override { return hash_ ? -1 : in_.LocalFd(); }
  // The digest of what was read (see ContentHash::HexDigest); nullopt when
  // not hashing. Call once, after the last Read.
  std::optional<std::string> HexDigest() {
    if (!hash_) return std::nullopt;
    return hash_->HexDigest();
  }

 private:
  Reader& in_;
  std::optional<ContentHash> hash_;
};

// Reads in to its end into the hash, through a buffer of bounded size.
Status HashAll(Reader& in, ContentHash& hash);

}  // namespace orventa::file
