// A Reader over bytes the caller holds in memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "internal/common/reader.h"

namespace orventa {

// Reads bytes once; they must outlive the reader.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view bytes) : bytes_(bytes) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    const std::size_t k = std::min(n, bytes_.size() - off_);
    std::copy_n(bytes_.data() + off_, k, buf);
    off_ += k;
    return k;
  }

 private:
  std::string_view bytes_;
  std::size_t off_ = 0;
};

}  // namespace orventa
