// A user's folder held open, with every relative path resolved by the
// kernel beneath it: no "..", no symbolic link (inside or out) and no mount
// trick can make a lookup leave the folder, and there is no window between a
// check and the open that uses it.
//
// Paths given here are already cleaned ("a/b", "" for the folder itself).
// Failures carry the errno; ELOOP (a symbolic link on the way) and EXDEV (a
// way out) mean the path was refused, see IsConfinementError.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/unique_fd.h"

namespace orventa::storage {

using FdResult = std::expected<fs::UniqueFd, int>;

// Whether errnum says a lookup was refused for leaving the folder or
// meeting a symbolic link.
bool IsConfinementError(int errnum);

class UserRoot {
 public:
  // Opens the folder at dir (which the server chose; it is followed as is).
  static std::expected<UserRoot, int> Open(const std::string& dir);

  int Fd() const { return fd_.Get(); }

  // open(2) of rel beneath the folder with flags (O_CLOEXEC is added; O_CREAT
  // uses mode). The last element is not followed either.
  FdResult OpenAt(std::string_view rel, int flags, mode_t mode = 0) const;
  // Creates rel and its missing parents (folders of mode) beneath the folder
  // and returns rel opened as a folder for reading (usable for *at calls and
  // fsync). An existing folder is fine; a file on the way is ENOTDIR.
  FdResult MkdirAll(std::string_view rel, mode_t mode) const;
  // Removes rel, a folder with everything in it; links are removed, never
  // followed. Missing is success (0). rel "" is refused (EINVAL).
  int RemoveAll(std::string_view rel) const;

 private:
  explicit UserRoot(fs::UniqueFd fd) : fd_(std::move(fd)) {}
  fs::UniqueFd fd_;
};

// rel opened beneath dirfd with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS),
// or, where the kernel has no openat2, by OpenBeneathByWalk.
FdResult OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode = 0);
// The same by a walk of one element at a time, each opened with O_NOFOLLOW
// relative to the one before.
FdResult OpenBeneathByWalk(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

// Removes name in the folder dirfd with everything below it, links not
// followed; 0 or the errno. Missing is success.
int RemoveTreeAt(int dirfd, const std::string& name);

// The non-empty elements of a relative path, split at "/".
std::vector<std::string> SplitRel(std::string_view rel);

}  // namespace orventa::storage
