/*
 * Keeps every lookup inside a user's folder. OpenBeneath asks the kernel for openat2 with
 * RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS. Once the kernel answers ENOSYS it switches for good to
 * OpenBeneathByWalk, which opens one element at a time with O_NOFOLLOW and maps errors so both
 * report ELOOP for a link and EXDEV for a dot element. UserRoot holds the folder's descriptor, and
 * OpenAt, MkdirAll and RemoveAll each start from it, never from a path string.
 */
#include "internal/storage/user_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "internal/common/fs.h"

namespace orventa::storage {

// Empty elements are dropped, so "/a//b/" gives {"a", "b"} and "" gives nothing; "." and ".." are
// kept for callers to refuse.
std::vector<std::string> SplitRel(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) out.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

namespace {

// Set once the kernel has answered ENOSYS: every later lookup walks.
std::atomic<bool> gNoOpenat2{false};

bool isDotName(const std::string& e) { return e == "." || e == ".."; }

// After an open of name in dirfd failed with err: ELOOP when name is a
// symbolic link (O_PATH | O_DIRECTORY | O_NOFOLLOW answers ENOTDIR there).
int linkAware(int dirfd, const std::string& name, int err) {
  // Only ENOTDIR is reconsidered; fstatat with AT_SYMLINK_NOFOLLOW looks at the name itself, and
  // any other error, or a failed stat, passes err through unchanged.
  if (err != ENOTDIR) return err;
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return err;
}

std::string parentOf(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string baseOf(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

}  // namespace

bool IsConfinementError(int errnum) { return errnum == ELOOP || errnum == EXDEV; }

FdResult OpenBeneathByWalk(int dirfd, std::string_view rel, int flags, mode_t mode) {
  const std::vector<std::string> elems = SplitRel(rel);
  if (elems.empty()) {
    const int fd = ::openat(dirfd, ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    return fs::UniqueFd(fd);
  }
  fs::UniqueFd cur;
  int at = dirfd;
  // Every element but the last is opened as an O_PATH folder; assigning cur closes the previous
  // descriptor only after the next one was opened from it, so at always names an open folder.
  for (std::size_t i = 0; i + 1 < elems.size(); ++i) {
    // The walk refuses every "." and ".." element outright with EXDEV, the errno the kernel route
    // gives for a way out.
    if (isDotName(elems[i])) return std::unexpected(EXDEV);
    const int fd = ::openat(at, elems[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(linkAware(at, elems[i], errno));
    cur = fs::UniqueFd(fd);
    at = cur.Get();
  }
  const std::string& last = elems.back();
  if (isDotName(last)) return std::unexpected(EXDEV);
  // The last element gets the caller's flags plus O_NOFOLLOW, so a link there fails instead of
  // being followed.
  const int fd = ::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(linkAware(at, last, errno));
  fs::UniqueFd out(fd);
  // With O_PATH, O_NOFOLLOW hands out the link itself instead of failing.
  if ((flags & O_PATH) != 0) {
    struct stat st {};
    if (::fstat(out.Get(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
  }
  return out;
}

FdResult OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  if (!gNoOpenat2.load(std::memory_order_relaxed)) {
    // An empty name would fail with ENOENT, so the folder itself is asked for as ".".
    const std::string name = rel.empty() ? std::string(".") : std::string(rel);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a nonzero mode unless O_CREAT or O_TMPFILE is set, so mode is passed only
    // then.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    // Attempts 0 to 15 retry, so at most 17 calls are made before EINTR or EAGAIN is handed to the
    // caller.
    for (int attempt = 0;; ++attempt) {
      const long fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
      if (fd >= 0) return fs::UniqueFd(static_cast<int>(fd));
      // EAGAIN: a rename raced with the lookup; the kernel asks to retry.
      if ((errno == EINTR || errno == EAGAIN) && attempt < 16) continue;
      if (errno != ENOSYS) return std::unexpected(errno);
      gNoOpenat2.store(true, std::memory_order_relaxed);
      break;
    }
  }
  return OpenBeneathByWalk(dirfd, rel, flags, mode);
}

int RemoveTreeAt(int dirfd, const std::string& name) {
  // Files and links go with a plain unlink, a link to a folder included, so nothing is followed;
  // only EISDIR leads into the folder.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return 0;
  const int err = errno;
  if (err == ENOENT) return 0;
  if (err != EISDIR) return err;
  // O_NOFOLLOW refuses a folder swapped for a link between the unlink and this open; ENOENT at any
  // step counts as already gone.
  fs::UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.Valid()) return errno == ENOENT ? 0 : errno;
  std::vector<std::string> names;
  if (const int e = fs::ReadDirNames(sub.Get(), names); e != 0) return e;
  for (const std::string& n : names) {
    if (const int e = RemoveTreeAt(sub.Get(), n); e != 0) return e;
  }
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

std::expected<UserRoot, int> UserRoot::Open(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return UserRoot(fs::UniqueFd(fd));
}

FdResult UserRoot::OpenAt(std::string_view rel, int flags, mode_t mode) const {
  return OpenBeneath(fd_.Get(), rel, flags, mode);
}

FdResult UserRoot::MkdirAll(std::string_view rel, mode_t mode) const {
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // The root descriptor is O_PATH, so "." is reopened for reading to get a folder usable for
  // mkdirat and fsync.
  fs::UniqueFd cur(::openat(fd_.Get(), ".", kDirFlags));
  if (!cur.Valid()) return std::unexpected(errno);
  for (const std::string& e : SplitRel(rel)) {
    if (isDotName(e)) return std::unexpected(EXDEV);
    int fd = ::openat(cur.Get(), e.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT) {
      // Made meanwhile by someone else is as good.
      if (::mkdirat(cur.Get(), e.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(errno);
      fd = ::openat(cur.Get(), e.c_str(), kDirFlags);
    }
    if (fd < 0) return std::unexpected(linkAware(cur.Get(), e, errno));
    cur = fs::UniqueFd(fd);
  }
  return cur;
}

int UserRoot::RemoveAll(std::string_view rel) const {
  if (rel.empty()) return EINVAL;
  // Only the parent goes through the confined open, so a link or dot element on its way is refused
  // there; a missing parent or a file in its place means nothing to remove.
  auto parent = OpenAt(parentOf(rel), O_RDONLY | O_DIRECTORY);
  if (!parent) return parent.error() == ENOENT || parent.error() == ENOTDIR ? 0 : parent.error();
  const int err = RemoveTreeAt(parent->Get(), baseOf(rel));
  // A file where a folder of the path should be: nothing of that name.
  return err == ENOTDIR ? 0 : err;
}

}  // namespace orventa::storage
