// WebDAV access: each user mounts their own file tree as a network drive
// under "/webdav", proving who they are with HTTP Basic credentials on
// every request.
#pragma once

#include <string>

#include "internal/file/store_observer.h"
#include "internal/http/context.h"
#include "internal/user/repository.h"

namespace orventa::webdav {

// The path every WebDAV URL starts with.
inline constexpr std::string_view kDavPrefix = "/webdav";
inline constexpr std::string_view kDavRealm = "Orventa WebDAV";

// The handler for "/webdav" and everything below it, for every method:
// authentication first, then RFC 4918 (classes 1 and 2) on the caller's
// user folder below filesRoot. The handler owns its lock tables and lives
// as long as the returned function (and its copies); every change it makes
// to a tree is reported to observer, as the file routes report theirs.
http::HandlerFunc WebDAVHandler(std::string filesRoot, user::Repository& users, file::StoreObserver& observer);

}  // namespace orventa::webdav
