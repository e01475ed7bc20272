// File-system steps of the note store. Errors name the operation and the
// path, then the system's reason ("open /x/1.md: no such file or directory");
// a full disk or an exhausted quota is reported as ErrNoSpace instead, so
// callers can answer it without naming server paths.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/common/atomic_file.h"
#include "internal/common/error.h"
#include "internal/common/unique_fd.h"

namespace orventa::note {

// The disk (or the owner's quota) had no room for a write.
inline const Error ErrNoSpace("insufficient storage");

// Identity of one version of a file: a replacement by rename always brings a
// new inode, so an equal stamp means the same content without reading it.
struct FileStamp {
  std::int64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNanos = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the regular file at path; nullopt when there is none.
Result<std::optional<FileStamp>> StampOf(const std::string& path);

// What StagedFile::Write makes durable itself: data and folder (kNow);
// the data, leaving the folder to the caller, who may flush one folder for
// many writes (kByCaller); or nothing (kNone), for a caller that keeps a
// durable copy of the text elsewhere until a FileSystemSync has flushed
// many files at once.
enum class FolderSync { kNow, kByCaller, kNone };

// A new version of a file, written in full to a uniquely named temporary
// "<prefix>.XXXXXX.tmp" in the target's folder and flushed to stable storage
// as FolderSync says (by default the folder too, so the name survives a
// crash). The temporary is removed when this goes out of scope unless it was
// published or kept.
class StagedFile {
 public:
  // stepHook, when set, runs after the temporary was created and before the
  // data is written; its error fails the write.
  static Result<StagedFile> Write(const std::string& dir, std::string_view prefix, std::string_view data,
                                  mode_t mode, const std::function<Status()>& stepHook = {},
                                  FolderSync folderSync = FolderSync::kNow);
  StagedFile(StagedFile&&) noexcept = default;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;

  const std::string& dir() const { return dir_; }
  // Base name of the temporary inside dir().
  const std::string& name() const { return file_.TempName(); }
  // Stamp the file keeps once renamed into place.
  const FileStamp& stamp() const { return stamp_; }

  // Renames the temporary over target (in the same folder). The folder is
  // not flushed: see SyncDir.
  Status Publish(const std::string& target);
  // Leaves the temporary on disk for someone else to publish or remove.
  void Keep() { file_.Keep(); }

 private:
  StagedFile(fs::AtomicFile file, std::string dir, FileStamp stamp)
      : file_(std::move(file)), dir_(std::move(dir)), stamp_(stamp) {}
  fs::AtomicFile file_;
  std::string dir_;
  FileStamp stamp_;
};

// Flushes a folder's entries (renames, creations) to stable storage.
Status SyncDir(const std::string& dir);

// Flushes a file's data and the folder holding it.
Status SyncFileAndDir(const std::string& path);

// Flushes every file and folder of one file system to stable storage in
// one call (syncfs), far cheaper than one flush per file when many small
// files were written. The handle is opened before the writes it is to
// cover: a write-back error of any file since then (or since the last
// call) fails the next Sync.
class FileSystemSync {
 public:
  // A handle on the file system holding the folder dir.
  static Result<FileSystemSync> Open(const std::string& dir);
  Status Sync();

 private:
  FileSystemSync(fs::UniqueFd fd, std::string dir) : fd_(std::move(fd)), dir_(std::move(dir)) {}
  fs::UniqueFd fd_;
  std::string dir_;
};

// Replaces the file at path with data so that readers and a crash only ever
// see the old or the new content: StagedFile, Publish, SyncDir. The file
// ends up with exactly the given permission bits. The folder must exist.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// An open file for reading; closed when it goes out of scope.
class ReadableFile {
 public:
  static Result<ReadableFile> Open(const std::string& path);
  ReadableFile(ReadableFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  ReadableFile& operator=(ReadableFile&&) = delete;
  ReadableFile(const ReadableFile&) = delete;
  ~ReadableFile();
  // The whole content of the regular file, from its start.
  Result<std::string> ReadAll();

 private:
  ReadableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// The whole content of a regular file.
Result<std::string> ReadFile(const std::string& path);

}  // namespace orventa::note
