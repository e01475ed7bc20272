// Access to the users' file trees. Every file is addressed by a user id and
// a path relative to that user's own folder; no path can leave that folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/error.h"
#include "internal/common/reader.h"

namespace orventa::storage {

inline const Error ErrNotFound("file not found");
inline const Error ErrInvalidPath("invalid path: traversal detected");
// The disk (or the user's quota) is full; failures wrap it with the
// operation and the user's path ("write docs/a.bin: no space left on device").
inline const Error ErrNoSpace("no space left on device");
// Refusals of Move and Copy; nothing is touched when one is returned.
inline const Error ErrExists("file already exists");
inline const Error ErrNoParent("the destination folder does not exist");
inline const Error ErrIntoItself("a folder cannot go into itself or below itself");
inline const Error ErrHoldsSource("the destination is the source or holds it");

// What the file system reports about one file or folder.
struct FileInfo {
  std::string Name;          // last path element
  std::int64_t Size = 0;     // bytes
  std::int64_t ModTime = 0;  // nanoseconds since the Unix epoch
  bool IsDir = false;
  // Creation time where the backend knows it (nanoseconds since the Unix
  // epoch), else 0.
  std::int64_t BirthTime = 0;
  // A symbolic link, listed as itself (lookups through one are refused).
  bool IsLink = false;
};

// A file found by ListRecursive.
struct Entry {
  std::string Path;  // relative to the user folder, "/" separators, no leading "/"
  FileInfo Info;
};

// ListRecursive's outcome: the entries gathered, and the error that ended
// the walk early, if any.
struct Tree {
  std::vector<Entry> Entries;
  Status Err;
  // The folders passed on the way (the reserved upload folder left out),
  // for indexes of names; backends that have no folders of their own leave
  // it empty.
  std::vector<Entry> Folders;
};

// An open stored file. Whoever opens one closes it (or lets it go).
class File : public Reader {
 public:
  // whence as for lseek (SEEK_SET, SEEK_CUR, SEEK_END); the new offset.
  virtual Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
  virtual bool CanSeek() const = 0;
  // The full local file name, when the file lies on a local disk.
  virtual std::optional<std::string> LocalName() const = 0;
  virtual Status Close() = 0;
};

struct Object {
  std::unique_ptr<File> Stream;
  FileInfo Info;
};

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // Removes a file, or a folder with everything in it. Missing is success.
  virtual Status Delete(const Context& ctx, std::int64_t user, std::string_view path) = 0;
  // Whether a file or folder is there.
  virtual Result<bool> Exists(const Context& ctx, std::int64_t user, std::string_view path) = 0;
  // Opens a file (or a folder) for reading; ErrNotFound when missing.
  virtual Result<Object> Get(const Context& ctx, std::int64_t user, std::string_view path) = 0;
  // The entries of a folder, sorted by name; a missing folder is created.
  virtual Result<std::vector<FileInfo>> List(const Context& ctx, std::int64_t user, std::string_view path) = 0;
  // Every file of the user's tree, depth first in name order, without the
  // reserved upload folder at the top; stops when ctx ends. Writes in
  // flight carry the temporary name form (see IsTempName), files and the
  // folders a copy or a replacing move is staging alike; such folders are
  // listed (IsDir set) but not walked.
  virtual Tree ListRecursive(const Context& ctx, std::int64_t user) = 0;
  // Creates a folder and its missing parents.
  virtual Status Mkdir(const Context& ctx, std::int64_t user, std::string_view path) = 0;
  // Replaces the file at path with the bytes of in, atomically: readers see
  // the old or the whole new content, never a part. in is not closed.
  virtual Status Put(const Context& ctx, std::int64_t user, std::string_view path, Reader& in,
                     std::int64_t size) = 0;

  // Moves the file or folder at from, with everything below it, to to:
  // a rename within the user's tree, no bytes are copied. Refusals, checked
  // before anything is touched: ErrNotFound when from is missing;
  // ErrExists when to exists and overwrite is false; ErrHoldsSource when to
  // is from or a folder above it (replacing it would take from along);
  // ErrIntoItself when from is a folder and to lies below it; ErrNoParent
  // when the folder that should hold to is missing; ErrInvalidPath when
  // either names the top of the tree. With overwrite, what stands at to is
  // replaced in one step (a folder with everything in it), and stays when
  // the move fails.
  virtual Status Move(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to,
                      bool overwrite) = 0;
  // Copies the file or folder at from, with everything below it, to to,
  // with the refusals of Move. Contents are streamed; the copy appears at
  // to whole or not at all, and files keep their modification times (so a
  // copy is the same version of each file). Writes in flight and links are
  // not copied.
  virtual Status Copy(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to,
                      bool overwrite) = 0;

  // The information of a file or folder ("" for the user's folder itself,
  // whose name is then ""); ErrNotFound when missing. Nothing is created.
  virtual Result<FileInfo> Stat(const Context& ctx, std::int64_t user, std::string_view path) {
    auto obj = Get(ctx, user, path);
    if (!obj) return Fail(obj.error());
    (void)obj->Stream->Close();
    return obj->Info;
  }
  // Bytes the user may still store, where the backend can tell.
  virtual Result<std::uint64_t> FreeBytes(const Context&, std::int64_t) { return Fail("free space is unknown"); }

  // Put for a file that is only a step on the way to another and is sent
  // again when it is lost (the chunks of an upload, which the assembly
  // flushes as one file): the same atomic replace, without waiting for the
  // disk. Backends that have no such difference Put.
  virtual Status PutUnsynced(const Context& ctx, std::int64_t user, std::string_view path, Reader& in,
                             std::int64_t size) {
    return Put(ctx, user, path, in, size);
  }

  // Removes the temporary files of writes (never listed, never opened) in
  // the folder at path that were last written before the given time
  // (nanoseconds since the Unix epoch): what killed writes left behind. A
  // missing folder is success. Backends without such files do nothing.
  virtual Status RemoveStaleTemps(const Context&, std::int64_t, std::string_view, std::int64_t) { return Ok(); }

  // The folder where uploads spool large form parts (unnamed files that
  // vanish with the form) on their way into this backend: beside the
  // users' trees, so a part crosses no file system and no memory-backed
  // temp folder. "" for the system's temp folder.
  virtual std::string SpoolDir() const { return {}; }
  // Whether form uploads should reach Put straight from the request rather
  // than from a spooled copy: where Put moves every byte in user space
  // anyway (an object store), a spool only adds a whole pass before the
  // first byte goes on, while a local disk copies a spooled file within
  // the kernel.
  virtual bool TakesStreams() const { return false; }
};

// The reserved folder at the top of every user's tree.
inline constexpr std::string_view kUploadsDir = ".orventa-uploads";

}  // namespace orventa::storage
