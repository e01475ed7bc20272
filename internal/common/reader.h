// A source of bytes: a stored file, a chunk of an upload, a picture being decoded.
#pragma once

#include <cstddef>

#include "internal/common/error.h"

namespace orventa {

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes into buf; 0 at the end, an error when the source fails.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // An open file descriptor positioned at the next byte to read, when the
  // source is a plain local file (lets copies stay in the kernel); -1 else.
  virtual int LocalFd() const { return -1; }
};

}  // namespace orventa
