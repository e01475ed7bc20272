/*
 * Writes a file under a temporary name in a directory and renames it over the target, so readers
 * see either the old content or the new, never a half-written file. Create opens a fresh temporary
 * name and Write appends to it. Commit runs Finish, Publish and SyncDir in that order. An object
 * destroyed before Publish removes its temporary file.
 */
#include "internal/common/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/common/fs.h"

namespace orventa::fs {

namespace {

constexpr int kNameAttempts = 8;

int retryFsync(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

std::expected<AtomicFile, StepError> AtomicFile::create(UniqueFd dir, const TempNamer& tempName, int flags,
                                                        int attempts, mode_t mode) {
  // With O_EXCL, a name that already exists is retried with a fresh tempName() up to attempts
  // times; any other error returns at once.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::string name = tempName();
    int fd;
    do {
      fd = ::openat(dir.Get(), name.c_str(), flags | O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return AtomicFile(std::move(dir), UniqueFd(fd), std::move(name));
    if (errno != EEXIST || (flags & O_EXCL) == 0) return std::unexpected(StepError{"open", errno});
  }
  return std::unexpected(StepError{"open", EEXIST});
}

std::expected<AtomicFile, StepError> AtomicFile::Create(int dirfd, const TempNamer& tempName, mode_t mode) {
  // Works on its own duplicate of dirfd, so the caller keeps and closes its descriptor
  // independently.
  UniqueFd dir(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!dir.Valid()) return std::unexpected(StepError{"open", errno});
  return create(std::move(dir), tempName, O_EXCL, kNameAttempts, mode);
}

std::expected<AtomicFile, StepError> AtomicFile::Create(const std::string& dir, const TempNamer& tempName,
                                                        mode_t mode) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.Valid()) return std::unexpected(StepError{"open", errno});
  return create(std::move(d), tempName, O_EXCL, kNameAttempts, mode);
}

std::expected<AtomicFile, StepError> AtomicFile::CreateNamed(const std::string& dir, std::string tempName,
                                                             mode_t mode) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.Valid()) return std::unexpected(StepError{"open", errno});
  // Without O_EXCL an existing file of that name is opened and truncated, so one attempt is
  // enough.
  return create(std::move(d), [&] { return tempName; }, O_TRUNC, 1, mode);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : dir_(std::move(other.dir_)), fd_(std::move(other.fd_)), tempName_(std::exchange(other.tempName_, {})) {}

AtomicFile::~AtomicFile() {
  (void)fd_.Reset();
  // After a successful Publish tempName_ is empty, so the published file is never unlinked here.
  if (!tempName_.empty() && dir_.Valid()) ::unlinkat(dir_.Get(), tempName_.c_str(), 0);
}

StepStatus AtomicFile::Write(const void* p, std::size_t n) {
  if (const int err = WriteAll(fd_.Get(), p, n); err != 0) return std::unexpected(StepError{"write", err});
  return {};
}

StepStatus AtomicFile::Finish(bool sync) {
  // A closed descriptor means Finish already ran, so a repeated call succeeds and does nothing.
  if (!fd_.Valid()) return {};
  if (sync && retryFsync(fd_.Get()) != 0) return std::unexpected(StepError{"sync", errno});
  if (const int err = fd_.Reset(); err != 0) return std::unexpected(StepError{"close", err});
  return {};
}

StepStatus AtomicFile::Publish(std::string_view target) {
  // An empty tempName_ means Publish already ran; this is reported as ENOENT.
  if (tempName_.empty()) return std::unexpected(StepError{"rename", ENOENT});
  const std::string to(target);
  // renameat replaces a link at the target itself; it never writes through it.
  if (::renameat(dir_.Get(), tempName_.c_str(), dir_.Get(), to.c_str()) != 0) {
    return std::unexpected(StepError{"rename", errno});
  }
  tempName_.clear();
  return {};
}

StepStatus AtomicFile::SyncDir() {
  if (retryFsync(dir_.Get()) != 0) return std::unexpected(StepError{"sync", errno});
  return {};
}

StepStatus AtomicFile::Commit(std::string_view target, bool sync) {
  if (auto s = Finish(sync); !s) return s;
  if (auto s = Publish(target); !s) return s;
  // The directory fsync makes the rename itself durable; without it a crash could leave the old
  // name in place.
  if (sync) return SyncDir();
  return {};
}

}  // namespace orventa::fs
