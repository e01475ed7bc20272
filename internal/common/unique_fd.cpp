#include "internal/common/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace orventa::fs {

int UniqueFd::Reset() {
  if (fd_ < 0) return 0;
  // The descriptor is gone after close whatever it answers; EINTR is no
  // reason to close again.
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

}  // namespace orventa::fs
