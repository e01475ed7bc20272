#include "internal/note/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "internal/common/format.h"
#include "internal/common/fs.h"
#include "internal/common/path.h"

namespace orventa::note {
namespace {

Error pathError(std::string_view op, std::string_view path, int err) { return fs::PathError(op, path, err); }

// Owns one open file descriptor.
class FD {
 public:
  explicit FD(int fd = -1) : fd_(fd) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (errors of delayed writes show here).
  int Close() {
    int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
};

// Removes a temporary file unless released.
class TempGuard {
 public:
  explicit TempGuard(std::string path) : path_(std::move(path)) {}
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

int retryOpen(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int retryFsync(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

Status WriteFileAtomic(const std::string& target, std::string_view data, mode_t mode) {
  const std::string dir = path::Dir(target);
  // Unique per writer, so two changes of one note never share a temporary.
  std::string tmpl = target + ".XXXXXX.tmp";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  FD file(::mkostemps(name.data(), 4, O_CLOEXEC));
  if (file.get() < 0) return Fail(pathError("open", tmpl, errno));
  const std::string tmp(name.data());
  TempGuard guard(tmp);

  if (::fchmod(file.get(), mode) != 0) return Fail(pathError("chmod", tmp, errno));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(file.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(pathError("write", tmp, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (retryFsync(file.get()) != 0) return Fail(pathError("sync", tmp, errno));
  if (file.Close() != 0) return Fail(pathError("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    return Fail(Error(Format("rename {} {}: {}", tmp, target, fs::ErrnoText(err))));
  }
  guard.Release();

  FD folder(retryOpen(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return Fail(pathError("open", dir, errno));
  if (retryFsync(folder.get()) != 0) return Fail(pathError("sync", dir, errno));
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  FD file(retryOpen(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return Fail(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Fail(pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(pathError("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace orventa::note
