/*
 * Thin wrappers over POSIX calls that retry after EINTR and short transfers, report failures as
 * errno values or as Error texts built by PathError, and create directory chains. ErrnoText feeds
 * PathError, which MkdirAll uses for every failure it returns.
 */
#include "internal/common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orventa::fs {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Only the first letter is lowered, so "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += ErrnoText(errnum);
  return Error(std::move(msg));
}

int WriteAll(int fd, const void* p, std::size_t n) noexcept {
  const char* at = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, at, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    at += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

int ReadFull(int fd, void* p, std::size_t n, std::size_t& got) noexcept {
  char* at = static_cast<char*>(p);
  got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, at + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero read means end of file: the loop stops with got below n and still returns 0, so
    // callers must compare got with n.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return 0;
}

int ReadDirNames(DIR* dir, std::vector<std::string>& names) {
  // readdir returns null both at the end and on error, so errno is cleared first and read after
  // the loop to tell the two apart.
  errno = 0;
  while (const dirent* de = ::readdir(dir)) {
    std::string_view n(de->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(dir);
  return err;
}

int ReadDirNames(int dirfd, std::vector<std::string>& names) {
  // The stream takes its own descriptor: closing it must leave dirfd open.
  const int dupfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return errno;
  DIR* dir = ::fdopendir(dupfd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dupfd);
    return err;
  }
  ::rewinddir(dir);
  return ReadDirNames(dir, names);
}

std::expected<UniqueFd, int> OpenUnnamed(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  // Reached when O_TMPFILE fails: mkostemp makes a named file, and unlinking it at once leaves
  // only the descriptor holding it.
  std::string tmpl = dir + "/orventa-spool-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  ::unlink(tmpl.c_str());
  return UniqueFd(fd);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }

  // Create the parent first (skip trailing slashes, then the last element).
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t slash = end;
  while (slash > 0 && path[slash - 1] != '/') --slash;
  // slash is one past the last separator before the final element, and slash <= 1 means there is
  // no parent to make ("abc", "/abc"). For "a//b/", end is 4 and slash is 3, and trimming the
  // doubled separator gives the parent "a".
  if (slash > 1) {
    // slash - 1 is the separator; drop any run of separators before it.
    std::size_t parent_end = slash - 1;
    while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
    if (parent_end > 0) {
      if (auto s = MkdirAll(path.substr(0, parent_end), mode); !s) return s;
    }
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Made meanwhile by someone else, or "." / ".." style names.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, err));
  }
  return Ok();
}

}  // namespace orventa::fs
