#include "internal/note/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "internal/common/format.h"
#include "internal/common/fs.h"
#include "internal/common/path.h"
#include "internal/common/unique_fd.h"

namespace orventa::note {
namespace {

Error pathError(std::string_view op, std::string_view path, int err) {
  if (err == ENOSPC || err == EDQUOT) return ErrNoSpace.Wrap(Format("{} {}", op, path));
  return fs::PathError(op, path, err);
}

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

FileStamp stampOf(const struct stat& st) {
  FileStamp s;
  s.inode = static_cast<std::int64_t>(st.st_ino);
  s.size = static_cast<std::int64_t>(st.st_size);
  s.mtimeNanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

}  // namespace

Result<std::optional<FileStamp>> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileStamp>();
    return Fail(pathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return std::optional<FileStamp>();
  return std::optional<FileStamp>(stampOf(st));
}

Result<StagedFile> StagedFile::Write(const std::string& dir, std::string_view prefix, std::string_view data,
                                     mode_t mode, const std::function<Status()>& stepHook,
                                     FolderSync folderSync) {
  // Unique per writer, so two changes of one note never share a temporary.
  const std::string tmpl = path::Join(dir, Format("{}.XXXXXX.tmp", prefix));
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  fs::UniqueFd file(::mkostemps(buf.data(), 4, O_CLOEXEC));
  if (file.Get() < 0) return Fail(pathError("open", tmpl, errno));
  const std::string tmp(buf.data());
  // From here on the destructor removes the temporary on every failure.
  StagedFile staged(dir, path::Base(tmp), FileStamp{});

  if (stepHook) {
    if (auto st = stepHook(); !st) return Fail(st.error());
  }
  if (::fchmod(file.Get(), mode) != 0) return Fail(pathError("chmod", tmp, errno));
  if (int err = fs::WriteAll(file.Get(), data.data(), data.size()); err != 0) {
    return Fail(pathError("write", tmp, err));
  }
  if (retryFsync(file.Get()) != 0) return Fail(pathError("sync", tmp, errno));
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return Fail(pathError("stat", tmp, errno));
  staged.stamp_ = stampOf(st);
  if (int err = file.Reset(); err != 0) return Fail(pathError("close", tmp, err));
  if (folderSync == FolderSync::kNow) {
    if (auto synced = SyncDir(dir); !synced) return Fail(synced.error());
  }
  return staged;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_(std::move(other.dir_)), name_(std::move(other.name_)), stamp_(other.stamp_) {
  other.name_.clear();
}

StagedFile::~StagedFile() {
  if (!name_.empty()) ::unlink(path::Join(dir_, name_).c_str());
}

Status StagedFile::Publish(const std::string& target) {
  const std::string tmp = path::Join(dir_, name_);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    if (err == ENOSPC || err == EDQUOT) return Fail(ErrNoSpace.Wrap(Format("rename {} {}", tmp, target)));
    return Fail(Error(Format("rename {} {}: {}", tmp, target, fs::ErrnoText(err))));
  }
  name_.clear();
  return Ok();
}

Status SyncDir(const std::string& dir) {
  fs::UniqueFd folder(retryOpen(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() < 0) return Fail(pathError("open", dir, errno));
  if (retryFsync(folder.Get()) != 0) return Fail(pathError("sync", dir, errno));
  return Ok();
}

Status WriteFileAtomic(const std::string& target, std::string_view data, mode_t mode) {
  const std::string dir = path::Dir(target);
  auto staged = StagedFile::Write(dir, path::Base(target), data, mode);
  if (!staged) return Fail(staged.error());
  if (auto st = staged->Publish(target); !st) return st;
  return SyncDir(dir);
}

Result<ReadableFile> ReadableFile::Open(const std::string& path) {
  fs::UniqueFd file(retryOpen(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) return Fail(pathError("open", path, errno));
  return ReadableFile(file.Release(), path);
}

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> ReadableFile::ReadAll() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(pathError("stat", path_, errno));
  if (!S_ISREG(st.st_mode)) return Fail(pathError("read", path_, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(pathError("read", path_, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  auto file = ReadableFile::Open(path);
  if (!file) return Fail(file.error());
  return file->ReadAll();
}

}  // namespace orventa::note
