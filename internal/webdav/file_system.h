// The file system under WebDAV: each request sees exactly its user's folder
// as its whole world. Names are cleaned lexically and every lookup is
// resolved by the kernel beneath the user folder, so neither "..", nor an
// encoded slash, nor a symbolic link can reach outside it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/unique_fd.h"
#include "internal/http/context.h"

namespace orventa::webdav {

// File-system conditions the WebDAV methods tell apart. Failures wrap one
// of these ("open a/b: file does not exist") when the condition is known.
inline const Error ErrDavNotExist("file does not exist");
inline const Error ErrDavExist("file already exists");
inline const Error ErrDavInvalid("invalid argument");
inline const Error ErrDavPermission("permission denied");
inline const Error ErrDavNotEmpty("directory not empty");
inline const Error ErrDavIsDir("is a directory");
inline const Error ErrDavNoSpace("no space left on device");

// Request-scoped key under which the authenticated WebDAV user's id
// (std::int64_t) travels.
inline constexpr const char* kDavUserKey = "orventa_user_id";

// What the file system reports about one name.
struct davInfo {
  std::string name;            // last element ("" for the user folder)
  std::int64_t size = 0;       // bytes
  std::int64_t modNanos = 0;   // modification time, ns since the epoch
  std::int64_t bornNanos = 0;  // creation time where known, else modNanos
  bool dir = false;
  bool link = false;  // a symbolic link (only in folder listings)
};

// A failure of op on rel with the system's errno, as the file system's
// own operations report it ("write /a/b: no space left on device").
Error davSysError(std::string_view op, std::string_view rel, int err);

// The cleaned name relative to the user folder ("" for the folder itself,
// elements joined by "/"), or nullopt when the name counts as not existing
// (it holds a backslash or a NUL character).
std::optional<std::string> cleanDavName(std::string_view name);

// Parent and last element of a cleaned name ("a/b" -> "a", "b").
std::string davParent(std::string_view rel);
std::string davBase(std::string_view rel);
// Whether rel lies at or below anc (both cleaned).
bool davWithin(std::string_view rel, std::string_view anc);
// rel joined to a child name.
std::string davJoin(std::string_view rel, std::string_view child);

// An open file or folder. Closes itself.
class davFile {
 public:
  davFile() = default;
  davFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  int Fd() const { return fd_.Get(); }
  Result<std::size_t> Read(char* buf, std::size_t n);
  Status WriteAll(const char* buf, std::size_t n);
  Result<std::int64_t> Seek(std::int64_t offset, int whence);
  Result<davInfo> Stat() const;
  // A folder's entries sorted by name, each with its own information
  // (symbolic links as links, not followed). Entries that vanish while
  // being read are left out.
  Result<std::vector<davInfo>> Readdir();
  Status Sync();
  Status Close();

 private:
  fs::UniqueFd fd_;
  std::string name_;  // for messages: the name as the user knows it
};

class isolatedFS {
 public:
  explicit isolatedFS(std::string root) : root_(std::move(root)) {}

  // Creates one folder; its parent must exist.
  Status Mkdir(const http::Context& c, std::string_view name, mode_t perm);
  // Opens with open(2) flags; O_CREAT uses perm.
  Result<davFile> OpenFile(const http::Context& c, std::string_view name, int flags, mode_t perm);
  // Removes a file or a folder with everything in it; missing is success.
  // The user folder itself is refused (ErrDavInvalid).
  Status RemoveAll(const http::Context& c, std::string_view name);
  // Renames, replacing a file at the new name. The user folder can be
  // neither side (ErrDavInvalid).
  Status Rename(const http::Context& c, std::string_view oldName, std::string_view newName);
  Result<davInfo> Stat(const http::Context& c, std::string_view name);

  // Bytes free for the user on the file system holding the user folder.
  Result<std::uint64_t> FreeBytes(const http::Context& c);
  // Bytes of every regular file in the user's tree (links not followed).
  Result<std::int64_t> TreeBytes(const http::Context& c);

 private:
  std::string userDir(const http::Context& c) const;

  std::string root_;
};

}  // namespace orventa::webdav
