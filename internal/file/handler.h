// The file Handler: one record behind the /api/files routes of files and
// folders. Each group of routes lives in its own source file:
//   handler.cpp    List, Upload, Delete, Mkdir
//   serve.cpp      Download, StreamTicket, Stream (and serveFile)
//   archive.cpp    Archive (and serveArchive): folders and files as one ZIP
//   chunk.cpp      the resumable chunked upload
//   transfer.cpp   Move, Copy
// Photos, thumbnails and backups have a Handler of their own (internal/media),
// told of every file written or removed here through the StoreObserver.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/common/context.h"
#include "internal/file/chunk_locks.h"
#include "internal/file/name_index.h"
#include "internal/file/paths.h"
#include "internal/file/store_observer.h"
#include "internal/http/context.h"
#include "internal/meta/db.h"
#include "internal/storage/storage.h"
#include "internal/user/repository.h"

namespace orventa::http {
class StreamedForm;
}

namespace orventa::file {

class Handler {
 public:
  Handler(storage::StorageBackend& store, meta::DB& db, StoreObserver& observer);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // The key for stream tickets and the accounts they are checked against.
  void ConfigureStreamAuth(std::string secret, user::Repository& users);

  // GET /list?path=
  void List(http::Context& c);
  // POST /upload (multipart: file, path, modified_at)
  void Upload(http::Context& c);
  // DELETE /delete?path=
  void Delete(http::Context& c);
  // POST /mkdir {"path"}
  void Mkdir(http::Context& c);
  // GET /search?q=&path=&limit= (names below path holding q, newest first)
  void Search(http::Context& c);
  // The name index the search reads.
  void ConfigureSearch(NameIndex& index);

  // POST /move {"from", "to", "overwrite"}: a rename within the tree.
  void Move(http::Context& c);
  // POST /copy {"from", "to", "overwrite"}
  void Copy(http::Context& c);

  // GET /download?path=&inline=
  void Download(http::Context& c);
  // GET /stream-ticket?path=
  void StreamTicket(http::Context& c);
  // GET and HEAD /api/files/stream?ticket= (no access token: the ticket is the credential)
  void Stream(http::Context& c);

  // GET /archive?path=A&path=B...
  void Archive(http::Context& c);

  // Resumable chunked upload.
  void InitChunkUpload(http::Context& c);
  void UploadChunk(http::Context& c);
  void CompleteChunkUpload(http::Context& c);
  void CancelChunkUpload(http::Context& c);

  // Answers with the file's bytes (ranges and conditional requests
  // honoured) or with the error. Every route that hands out a stored file
  // goes through here.
  void serveFile(http::Context& c, std::int64_t user, std::string_view path, bool inlineDisposition);

  // Answers with the named files and folders of the user's tree (cleaned
  // relative paths, none the top of the tree) as one ZIP, written while it
  // is sent; a failure after the first byte drops the connection so the
  // client never takes a short archive for a whole one. Every route that
  // hands out an archive goes through here.
  void serveArchive(http::Context& c, std::int64_t user, const std::vector<std::string>& paths);

 private:
  // Move and Copy: the same checks, answers and reports.
  void transfer(http::Context& c, bool copy);
  // Upload's way for a file part read straight from the request.
  void uploadStreamed(http::Context& c, std::int64_t user, http::StreamedForm& form);

  storage::StorageBackend& store;
  meta::DB& db;
  StoreObserver& observer;
  std::string streamSecret;
  user::Repository* streamUsers = nullptr;
  // Further state of a route group goes here, below this line, each in its
  // own member (the resumable upload's lock registry, for instance).
  uploadLockRegistry uploadLocks;
  NameIndex* names = nullptr;
  // Archives being sent now: each holds a worker thread and its buffers
  // for as long as its client reads.
  std::atomic<int> archiveStreams{0};
};

// Archives sent at once, server-wide; more wait for a later try (503).
inline constexpr int kMaxArchiveStreams = 4;

std::unique_ptr<Handler> NewHandler(storage::StorageBackend& store, meta::DB& db, StoreObserver& observer);

// The status answering a storage failure: 403 for a path refused for
// leaving the user's folder (a "..", a symbolic link), 507 for a full disk,
// 500 for anything else.
int storageErrorStatus(const Error& err);

// One entry of a folder listing ("name", "path", "size", "is_dir",
// "mod_time"), with path as the client is to see it.
boost::json::object fileEntry(const storage::FileInfo& info, const std::string& path);

}  // namespace orventa::file
