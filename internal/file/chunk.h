// Resumable chunked upload: the session description kept on disk beside
// the chunks, the names of a session's files, upload ids, and the session
// operations on the store that the endpoints share.
//
// A session lives in the reserved folder of the user's tree:
//   .orventa-uploads/<upload id>/metadata.json
//   .orventa-uploads/<upload id>/chunk-00000000, chunk-00000001, ...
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
#include "internal/storage/storage.h"

namespace orventa::http {
class Context;
}

namespace orventa::file {

inline constexpr std::int64_t kMaxChunkCount = 10000;
inline constexpr std::int64_t kMaxUploadSize = std::int64_t{1} << 40;
inline constexpr std::int64_t kMaxChunkSize = std::int64_t{25} << 20;
// Only this much of a session's metadata.json is read.
inline constexpr std::size_t kMaxChunkMetadataBytes = 64 << 10;

// The description of one upload session, as stored in metadata.json.
struct chunkUploadMetadata {
  std::string FileName;    // last element of the client's file name
  std::string TargetPath;  // cleaned target folder, "" for the top
  std::int64_t TotalChunks = 0;
  std::int64_t TotalSize = 0;
  std::int64_t ChunkSize = 0;   // of every chunk but the last
  std::int64_t ModifiedAt = 0;  // client's milliseconds since the epoch, 0 when unknown
  std::string CreatedAt;        // time text, for information only
};

// Compact JSON, members in record order.
std::string encodeChunkMetadata(const chunkUploadMetadata& m);
// The first JSON value of text. Numbers outside the bounds an opened
// session can have are refused, so a damaged or planted file cannot steer
// the endpoints.
Result<chunkUploadMetadata> decodeChunkMetadata(std::string_view text);

// The size chunk index must have: ChunkSize, and the remainder for the
// last one.
std::int64_t expectedChunkSize(const chunkUploadMetadata& m, std::int64_t index);

// 48 lowercase hex digits from 24 bytes of the system's secure random source.
Result<std::string> newUploadID();
// Whether text has the form of an upload id (and so holds no separator).
bool isUploadID(std::string_view text);
// A decimal integer with an optional sign, within 64 bits.
std::optional<std::int64_t> parseChunkIndex(std::string_view text);

// Store paths of a session's folder and files.
std::string chunkSessionPath(std::string_view uploadID);
std::string chunkMetadataPath(std::string_view uploadID);
std::string chunkPartPath(std::string_view uploadID, std::int64_t index);

// Session operations on the store, for one user's session.

// Reads and decodes the session's metadata; the store's error unchanged
// (ErrNotFound for a missing session).
Result<chunkUploadMetadata> loadChunkMetadata(storage::StorageBackend& store, const Context& ctx,
                                              std::int64_t user, std::string_view uploadID);

struct resumableUpload {
  std::string UploadID;
  std::vector<std::int64_t> UploadedChunks;
};

// The first session, by id order, whose description equals want (all but
// CreatedAt), with the chunks it already holds.
std::optional<resumableUpload> findResumableUpload(storage::StorageBackend& store, const Context& ctx,
                                                   std::int64_t user, const chunkUploadMetadata& want);

// Ascending indexes of the stored chunks that have their expected size.
std::vector<std::int64_t> uploadedChunkIndexes(storage::StorageBackend& store, const Context& ctx,
                                               std::int64_t user, std::string_view uploadID,
                                               const chunkUploadMetadata& m);

// Every chunk present with a size in bounds, and their sizes adding up to
// the total. The error's message is the client's answer.
Status validateChunks(storage::StorageBackend& store, const Context& ctx, std::int64_t user,
                      std::string_view uploadID, const chunkUploadMetadata& m);

// Answers a failure of loadChunkMetadata: 404 for a missing session, 500
// for anything else.
void writeChunkMetadataError(http::Context& c, const Error& err);

// Answers a failed write of a session's files: 507 "<what>: no space left
// on device" for a full disk, else 500 what.
void writeChunkStoreError(http::Context& c, const Error& err, std::string_view what);

// Removes a session: its description first, so that a removal cut short
// (the process killed) leaves a folder that is never offered for resuming
// and that the start-up sweep takes away.
Status removeChunkSession(storage::StorageBackend& store, const Context& ctx, std::int64_t user,
                          std::string_view uploadID);

// Makes sure the reserved upload folder can hold sessions: an entry of
// that name that is not a folder (a file stored there before the name was
// refused, a planted link) is moved aside to ".orventa-uploads.recovered"
// (a numbered name when that is taken) or, for a link, removed.
Status recoverUploadsFolder(storage::StorageBackend& store, const Context& ctx, std::int64_t user);

// The chunks of one session read one after another, one chunk file open
// at a time. LocalFd is the open chunk's descriptor, so a copy can run in
// the kernel up to that chunk's end; the next Read opens the next chunk.
class chunkSequenceReader final : public Reader {
 public:
  chunkSequenceReader(storage::StorageBackend& store, Context ctx, std::int64_t userID, std::string uploadID,
                      std::int64_t chunkCount)
      : store_(store), ctx_(std::move(ctx)), userID_(userID), uploadID_(std::move(uploadID)), chunkCount_(chunkCount) {}
  ~chunkSequenceReader() override { (void)Close(); }
  chunkSequenceReader(const chunkSequenceReader&) = delete;
  chunkSequenceReader& operator=(const chunkSequenceReader&) = delete;

  Result<std::size_t> Read(char* buf, std::size_t n) override;
  int LocalFd() const override;
  // Closes the chunk that is open, if any.
  Status Close();
  // Bytes taken from the chunks so far, by Read or through LocalFd.
  std::int64_t Consumed() const;

 private:
  storage::StorageBackend& store_;
  Context ctx_;
  std::int64_t userID_;
  std::string uploadID_;
  std::int64_t chunkCount_;
  std::int64_t index_ = 0;
  std::unique_ptr<storage::File> current_;
  std::int64_t readInCurrent_ = 0;  // bytes Read gave of the open chunk
  std::int64_t done_ = 0;           // bytes of the chunks already closed

  std::int64_t consumedInCurrent() const;
};

}  // namespace orventa::file
