/*
 * Wraps the POSIX file steps of the note store, retrying calls interrupted by signals. Every
 * failure goes through pathError, so a full disk or an exhausted quota becomes ErrNoSpace.
 * StagedFile::Write builds a version in a temporary next to its target through fs::AtomicFile, and
 * Publish renames it into place. WriteFileAtomic chains Write, Publish and SyncDir. ReadableFile
 * and ReadFile return the whole content of a regular file.
 */
#include "internal/note/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "internal/common/atomic_file.h"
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

// Retrying on EINTR keeps a signal that lands during the call from being reported as a failed
// open.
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

// "<prefix>.XXXXXX.tmp" with six random letters and digits, as mkstemps
// names them.
std::string randomTempName(std::string_view prefix) {
  // sizeof counts the terminating NUL, so the modulus below is 62; a random byte of 200 picks
  // index 200 % 62 = 14, which is 'O'.
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char rnd[6];
  // A short or failed getrandom falls back to the bytes of the clock reading, taking byte i from a
  // shift of 8*i.
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
    // Only a tie-breaker: the exclusive creation keeps writers apart.
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < sizeof rnd; ++i) rnd[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  std::string name(prefix);
  name += '.';
  for (unsigned char b : rnd) name.push_back(kChars[b % (sizeof kChars - 1)]);
  name += ".tmp";
  return name;
}

FileStamp stampOf(const struct stat& st) {
  FileStamp s;
  s.inode = static_cast<std::int64_t>(st.st_ino);
  s.size = static_cast<std::int64_t>(st.st_size);
  // A time of 5 s and 250 ns becomes 5'000'000'250.
  s.mtimeNanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

}  // namespace

Result<std::optional<FileStamp>> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file, or a path component that is not a folder, counts as no file rather than as
    // an error. A non-regular entry such as a folder is treated the same way below.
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
  const std::string pattern = Format("{}.XXXXXX.tmp", prefix);
  auto file = fs::AtomicFile::Create(dir, [&] { return randomTempName(prefix); }, 0600);
  // The temporary's name is unknown when creation fails, so the error names the pattern instead.
  if (!file) return Fail(pathError(file.error().op, path::Join(dir, pattern), file.error().errnum));
  // From here on the file removes the temporary on every failure.
  const std::string tmp = path::Join(dir, file->TempName());
  auto failed = [&](const fs::StepError& e) { return Fail(pathError(e.op, tmp, e.errnum)); };

  if (stepHook) {
    if (auto st = stepHook(); !st) return Fail(st.error());
  }
  // fchmod ignores the umask, so the file ends up with exactly the requested bits rather than the
  // 0600 it was created with.
  if (::fchmod(file->Fd(), mode) != 0) return Fail(pathError("chmod", tmp, errno));
  if (auto st = file->Write(data.data(), data.size()); !st) return failed(st.error());
  if (folderSync != FolderSync::kNone && retryFsync(file->Fd()) != 0) return Fail(pathError("sync", tmp, errno));
  struct stat st {};
  // The stamp is read from the open descriptor after the data is written. A rename keeps the
  // inode, size and mtime, so the stamp still holds once the file is published.
  if (::fstat(file->Fd(), &st) != 0) return Fail(pathError("stat", tmp, errno));
  const FileStamp stamp = stampOf(st);
  // Finish does not sync, because the data flush was already done or skipped above according to
  // folderSync.
  if (auto done = file->Finish(/*sync=*/false); !done) return failed(done.error());
  if (folderSync == FolderSync::kNow) {
    if (auto synced = file->SyncDir(); !synced) return failed(synced.error());
  }
  return StagedFile(std::move(*file), dir, stamp);
}

Status StagedFile::Publish(const std::string& target) {
  const std::string tmp = path::Join(dir_, file_.TempName());
  // The rename goes through file_ under the target's base name, inside dir_.
  if (auto st = file_.Publish(path::Base(target)); !st) {
    const int err = st.error().errnum;
    if (err == ENOSPC || err == EDQUOT) return Fail(ErrNoSpace.Wrap(Format("rename {} {}", tmp, target)));
    return Fail(Error(Format("rename {} {}: {}", tmp, target, fs::ErrnoText(err))));
  }
  return Ok();
}

Status SyncDir(const std::string& dir) {
  // O_DIRECTORY makes the open fail on anything but a folder. An fsync on the folder's descriptor
  // flushes its entries.
  fs::UniqueFd folder(retryOpen(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() < 0) return Fail(pathError("open", dir, errno));
  if (retryFsync(folder.Get()) != 0) return Fail(pathError("sync", dir, errno));
  return Ok();
}

// The file's data is flushed before its folder entry.
Status SyncFileAndDir(const std::string& path) {
  fs::UniqueFd file(retryOpen(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) return Fail(pathError("open", path, errno));
  if (retryFsync(file.Get()) != 0) return Fail(pathError("sync", path, errno));
  return SyncDir(path::Dir(path));
}

Result<FileSystemSync> FileSystemSync::Open(const std::string& dir) {
  fs::UniqueFd folder(retryOpen(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() < 0) return Fail(pathError("open", dir, errno));
  return FileSystemSync(std::move(folder), dir);
}

Status FileSystemSync::Sync() {
  // syncfs flushes the whole file system that holds the descriptor, not only dir_.
  if (::syncfs(fd_.Get()) != 0) return Fail(pathError("sync", dir_, errno));
  return Ok();
}

Status WriteFileAtomic(const std::string& target, std::string_view data, mode_t mode) {
  const std::string dir = path::Dir(target);
  // The target's base name is the prefix, so the temporary sits beside it as "<base>.XXXXXX.tmp".
  // The default kNow flushes the data and the folder before the rename, and the SyncDir that
  // follows makes the rename itself durable.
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
  // A moved-from object holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> ReadableFile::ReadAll() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(pathError("stat", path_, errno));
  // A folder fails with EISDIR; any other non-regular file fails with EINVAL.
  if (!S_ISREG(st.st_mode)) return Fail(pathError("read", path_, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    std::size_t n = 0;
    if (const int err = fs::ReadFull(fd_, buf, sizeof buf, n); err != 0) return Fail(pathError("read", path_, err));
    out.append(buf, n);
    // A chunk shorter than the buffer ends the loop. A file of exactly 64 KiB takes a full chunk
    // and then an empty one.
    if (n < sizeof buf) break;
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  auto file = ReadableFile::Open(path);
  if (!file) return Fail(file.error());
  return file->ReadAll();
}

}  // namespace orventa::note
