// The file system under WebDAV: each request sees exactly its user's folder
// as its whole world. Names are cleaned lexically here and resolved by the
// storage backend beneath the user folder, so neither "..", nor an encoded
// slash, nor a symbolic link can reach outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/reader.h"
#include "internal/http/context.h"
#include "internal/storage/storage.h"

namespace orventa::webdav {

// File-system conditions the WebDAV methods tell apart. Failures wrap one
// of these ("open a/b: file does not exist") when the condition is known.
inline const Error ErrDavNotExist("file does not exist");
inline const Error ErrDavExist("file already exists");
inline const Error ErrDavInvalid("invalid argument");
inline const Error ErrDavPermission("permission denied");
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

// The caller's tree as WebDAV sees it, through the storage backend that
// every other way into the users' files uses: names are cleaned here, and
// the backend confines and resolves them (no "..", no symbolic link, no
// other user's folder). Failures wrap the conditions above.
class isolatedFS {
 public:
  explicit isolatedFS(storage::StorageBackend& store) : store_(store) {}

  Result<davInfo> Stat(const http::Context& c, std::string_view name);
  // A folder's entries sorted by name, links marked (never followed).
  Result<std::vector<davInfo>> List(const http::Context& c, std::string_view name);
  // A file opened for reading, with its information.
  Result<storage::Object> Open(const http::Context& c, std::string_view name);
  // Replaces the file's content with in, atomically; its folder must exist.
  Status Write(const http::Context& c, std::string_view name, Reader& in, std::int64_t size);
  // Creates one folder; its parent must exist and the name be free.
  Status Mkdir(const http::Context& c, std::string_view name);
  // Removes a file or a folder with everything in it; missing is success.
  // The user folder itself is refused (ErrDavInvalid).
  Status RemoveAll(const http::Context& c, std::string_view name);

  // Bytes free for the user, where the backend can tell.
  Result<std::uint64_t> FreeBytes(const http::Context& c);
  // Bytes of every file in the user's tree (links not followed).
  Result<std::int64_t> TreeBytes(const http::Context& c);

 private:
  storage::StorageBackend& store_;
};

}  // namespace orventa::webdav
