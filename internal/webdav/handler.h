// The WebDAV protocol handler (RFC 4918, classes 1 and 2) on top of
// isolatedFS. One source file per group of methods:
//   handler.cpp   dispatch, OPTIONS, GET/HEAD, DELETE, MKCOL, shared helpers
//   put.cpp       PUT
//   copy_move.cpp  COPY, MOVE
//   propfind.cpp  PROPFIND, PROPPATCH
//   lock.cpp      LOCK, UNLOCK, the If header's evaluation
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/file/store_observer.h"
#include "internal/http/context.h"
#include "internal/storage/storage.h"
#include "internal/webdav/file_system.h"
#include "internal/webdav/locks.h"
#include "internal/webdav/properties.h"
#include "internal/webdav/quota.h"

namespace orventa::webdav {

// One request on its way through the handler.
struct davRequest {
  http::Context& c;
  std::int64_t user = 0;
  // The request path below the prefix, cleaned ("" for the top); nullopt
  // when the name counts as not existing.
  std::optional<std::string> rel;
};

class davHandler {
 public:
  davHandler(std::string filesRoot, storage::StorageBackend& store, file::StoreObserver& observer)
      : fs_(std::move(filesRoot)), store_(store), observer_(observer) {}
  davHandler(const davHandler&) = delete;
  davHandler& operator=(const davHandler&) = delete;

  // Answers one authenticated request (the user id is in the context).
  void ServeHTTP(http::Context& c);

 private:
  void options(davRequest& r);
  void getHead(davRequest& r);
  void put(davRequest& r);
  void remove(davRequest& r);
  void mkcol(davRequest& r);
  void copyMove(davRequest& r, bool move);
  void propfind(davRequest& r);
  void proppatch(davRequest& r);
  void lock(davRequest& r);
  void unlock(davRequest& r);

  // Checks the If header and If-Match / If-None-Match against the request
  // path and collects the submitted lock tokens. Answers 400 or 412 and
  // returns false when the request must stop.
  bool checkConditions(davRequest& r, std::set<std::string>& tokens);
  // Answers 423 and returns false when a lock stands in the way of the
  // change (see davLockSystem::CheckWrite).
  bool checkLocks(davRequest& r, std::string_view path, bool deep, bool membership,
                  const std::set<std::string>& tokens);
  // Both of the above for the request path.
  bool mayWrite(davRequest& r, bool deep, bool membership, std::set<std::string>& tokens);

  // The path below the prefix that a URL (absolute, or an absolute path)
  // names on this server; nullopt for another host or a path outside the
  // prefix. The result is not cleaned yet.
  std::optional<std::string> pathFromURL(davRequest& r, std::string_view url);

  // The PROPFIND answer for one resource.
  struct propQuery;
  std::string propResponse(davRequest& r, const std::string& rel, const davInfo& info, propQuery& q);
  std::optional<std::string> liveProp(davRequest& r, const std::string& rel, const davInfo& info,
                                      const std::string& local, propQuery& q);

  isolatedFS fs_;
  storage::StorageBackend& store_;
  // Told of every change to a tree, as the file routes tell it of theirs.
  file::StoreObserver& observer_;
  davLockSystem locks_;
  davDeadProps props_;
  davUsage usage_;
};

// Shared helpers of the method files.

// "/webdav/" followed by the escaped path; folders end in "/".
std::string davHref(std::string_view rel, bool dir);
// The strong entity tag of a version of a file or folder.
std::string davETag(const davInfo& info);
// A plain-text answer.
void davText(http::Context& c, int status, std::string_view text);
// The status for a failed file-system operation.
int davStatusFor(const Error& err);
// Answers a failed file-system operation.
void davFail(http::Context& c, const Error& err);
// Whether the request carries a body (a length above zero, or chunked).
bool davHasBody(const http::Request& req);
// A temporary name beside a file called base: base (shortened) followed by
// ".orventa-", 16 random hexadecimal digits and ".tmp", the form the media
// indexer sweeps up when a write was cut off by the end of the process.
std::string davTempName(std::string_view base);

// The answer (403) to creating a name no client may create: the upload
// folder's at the top, or one in the form of a temporary file's.
inline constexpr std::string_view davReservedNameText = "the name is reserved by the server";
// The DAV:activelock element of a lock.
std::string davActiveLock(const davLock& l);
// Reads the whole (XML) body, at most kDavXMLMaxBody bytes.
Result<std::string> davReadBody(http::Request& req);

}  // namespace orventa::webdav
