// Replacing a file so that readers and a crash only ever see the old or the
// whole new content: the new bytes go to a temporary in the target's
// folder, are flushed, and the temporary is renamed over the target, whose
// folder is then flushed so the new name survives a crash as well.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "internal/common/unique_fd.h"

namespace orventa::fs {

// A failed step: what was being done ("open", "write", "sync", "close",
// "rename") and the system's errno. Callers turn it into their own error,
// naming the path as their user knows it.
struct StepError {
  std::string_view op;
  int errnum = 0;
};
using StepStatus = std::expected<void, StepError>;

// A temporary being written in place of a target. The temporary is removed
// on every path that does not end in Publish (or Keep), also when this goes
// out of scope after a failure.
//
// One step:  Create, write to Fd(), Commit(target).
// Two steps: Create, write, Finish (the data is on stable storage), record
//            TempName() elsewhere, Publish(target), SyncDir() (perhaps once
//            for many files of one folder).
class AtomicFile {
 public:
  // A candidate name for the temporary; asked again (up to 8 times) when
  // the name is taken, so each writer gets a file of its own.
  using TempNamer = std::function<std::string()>;

  // The temporary in the folder open at dirfd (the descriptor is
  // duplicated, dirfd stays the caller's), created exclusively, never
  // through a symbolic link, with the permission bits mode less the umask.
  static std::expected<AtomicFile, StepError> Create(int dirfd, const TempNamer& tempName, mode_t mode = 0666);
  // The same in the folder at path dir.
  static std::expected<AtomicFile, StepError> Create(const std::string& dir, const TempNamer& tempName,
                                                     mode_t mode = 0666);
  // A temporary of a fixed name (one writer at a time, as for "<name>.tmp"),
  // truncated when a crash left one behind.
  static std::expected<AtomicFile, StepError> CreateNamed(const std::string& dir, std::string tempName,
                                                          mode_t mode = 0666);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // The temporary, open for reading and writing until Finish.
  int Fd() const { return fd_.Get(); }
  // Its name within the folder.
  const std::string& TempName() const { return tempName_; }
  // The folder, open (for *at calls and flushing).
  int DirFd() const { return dir_.Get(); }

  StepStatus Write(const void* p, std::size_t n);
  // Flushes the data to stable storage unless sync is false (a file that
  // is rebuilt from elsewhere when a crash loses it), and closes it.
  StepStatus Finish(bool sync = true);
  // Renames the finished temporary over target, a name in the same folder.
  // The folder is not flushed.
  StepStatus Publish(std::string_view target);
  // Flushes the folder's entries.
  StepStatus SyncDir();
  // Finish, Publish and (when sync) SyncDir.
  StepStatus Commit(std::string_view target, bool sync = true);
  // Leaves the temporary on disk for someone else to publish or remove.
  void Keep() { tempName_.clear(); }

 private:
  AtomicFile(UniqueFd dir, UniqueFd fd, std::string tempName)
      : dir_(std::move(dir)), fd_(std::move(fd)), tempName_(std::move(tempName)) {}
  static std::expected<AtomicFile, StepError> create(UniqueFd dir, const TempNamer& tempName, int flags,
                                                     int attempts, mode_t mode);

  UniqueFd dir_;
  UniqueFd fd_;
  std::string tempName_;  // "" once published or kept
};

}  // namespace orventa::fs
