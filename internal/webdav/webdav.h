// WebDAV access: each user mounts their own file tree as a network drive
// under "/webdav", proving who they are with HTTP Basic credentials on
// every request.
#pragma once

#include <string>

#include "internal/file/store_observer.h"
#include "internal/http/context.h"
#include "internal/storage/storage.h"
#include "internal/user/repository.h"

namespace orventa::webdav {

// The path every WebDAV URL starts with.
inline constexpr std::string_view kDavPrefix = "/webdav";
inline constexpr std::string_view kDavRealm = "Orventa WebDAV";

// The handler for "/webdav" and everything below it, for every method:
// authentication first, then RFC 4918 (classes 1 and 2) on the caller's
// user folder below filesRoot, the folders of store. Moves and copies go
// through store; every change to a tree (writes, folders, removals, moves,
// copies) is reported to observer, as those of the file routes are.
// The handler owns its lock tables and lives as long as the returned
// function (and its copies).
http::HandlerFunc WebDAVHandler(std::string filesRoot, storage::StorageBackend& store,
                                file::StoreObserver& observer, user::Repository& users);

}  // namespace orventa::webdav
