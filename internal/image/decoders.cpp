#include "internal/image/decoders.h"

namespace orventa::image {

long readFull(Reader& in, unsigned char* buf, std::size_t n, std::string* err) noexcept {
  try {
    std::size_t got = 0;
    while (got < n) {
      auto r = in.Read(reinterpret_cast<char*>(buf) + got, n - got);
      if (!r) {
        if (err != nullptr) *err = r.error().message();
        return -1;
      }
      if (*r == 0) break;
      got += *r;
    }
    return static_cast<long>(got);
  } catch (...) {
    if (err != nullptr) err->clear();
    return -1;
  }
}

}  // namespace orventa::image
