// Upload sessions on the store: loading a description, finding a session to
// resume, the chunks held, the check before assembly, and the reader that
// joins the chunks.
#include <unistd.h>

#include <algorithm>

#include "internal/common/format.h"
#include "internal/file/chunk.h"

namespace orventa::file {

Result<chunkUploadMetadata> loadChunkMetadata(storage::StorageBackend& store, const Context& ctx,
                                              std::int64_t user, std::string_view uploadID) {
  auto obj = store.Get(ctx, user, chunkMetadataPath(uploadID));
  if (!obj) return Fail(obj.error());
  // A folder in place of metadata.json is refused before any read.
  if (obj->Info.IsDir) return Fail("upload metadata is a folder");
  std::string text;
  char buf[8192];
  // At most kMaxChunkMetadataBytes are read. Decoding sees only that prefix, which still decodes
  // when the first JSON value ends inside it.
  while (text.size() < kMaxChunkMetadataBytes) {
    auto n = obj->Stream->Read(buf, std::min(sizeof buf, kMaxChunkMetadataBytes - text.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    text.append(buf, *n);
  }
  (void)obj->Stream->Close();
  return decodeChunkMetadata(text);
}

std::optional<resumableUpload> findResumableUpload(storage::StorageBackend& store, const Context& ctx,
                                                   std::int64_t user, const chunkUploadMetadata& want) {
  // Any listing failure counts as having nothing to resume.
  auto entries = store.List(ctx, user, storage::kUploadsDir);
  if (!entries) return std::nullopt;
  for (const storage::FileInfo& e : *entries) {
    // Entries that are not folders, or whose names are not ids, are skipped before a path is built
    // from the name. Unreadable or out-of-range descriptions are skipped next.
    if (!e.IsDir || !isUploadID(e.Name)) continue;
    auto m = loadChunkMetadata(store, ctx, user, e.Name);
    if (!m) continue;
    // CreatedAt is left out, so the same upload started again at a later time still finds its
    // session.
    if (m->FileName == want.FileName && m->TargetPath == want.TargetPath && m->TotalChunks == want.TotalChunks &&
        m->TotalSize == want.TotalSize && m->ChunkSize == want.ChunkSize && m->ModifiedAt == want.ModifiedAt) {
      return resumableUpload{e.Name, uploadedChunkIndexes(store, ctx, user, e.Name, *m)};
    }
  }
  return std::nullopt;
}

std::vector<std::int64_t> uploadedChunkIndexes(storage::StorageBackend& store, const Context& ctx,
                                               std::int64_t user, std::string_view uploadID,
                                               const chunkUploadMetadata& m) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = 0; i < m.TotalChunks; ++i) {
    // A chunk that cannot be opened counts as absent. The stream is closed at once because only
    // the size is needed.
    auto obj = store.Get(ctx, user, chunkPartPath(uploadID, i));
    if (!obj) continue;
    (void)obj->Stream->Close();
    // A chunk whose size differs from its expected size is left out. In the 10/10/5 layout, a
    // 9-byte chunk 0 is not listed.
    if (!obj->Info.IsDir && obj->Info.Size == expectedChunkSize(m, i)) out.push_back(i);
  }
  return out;
}

Status validateChunks(storage::StorageBackend& store, const Context& ctx, std::int64_t user,
                      std::string_view uploadID, const chunkUploadMetadata& m) {
  std::int64_t total = 0;
  // The loop stops at the first fault, so the message names the lowest failing index.
  for (std::int64_t i = 0; i < m.TotalChunks; ++i) {
    auto obj = store.Get(ctx, user, chunkPartPath(uploadID, i));
    if (!obj) return Fail(Format("chunk {} is missing", i));
    (void)obj->Stream->Close();
    // A folder under a chunk's name holds no bytes of the file.
    if (obj->Info.IsDir || obj->Info.Size < 1 || obj->Info.Size > kMaxChunkSize) {
      return Fail(Format("chunk {} has invalid size", i));
    }
    // For a decoded m, each size is at most kMaxChunkSize and there are at most kMaxChunkCount
    // chunks, so the sum cannot overflow.
    total += obj->Info.Size;
  }
  // Sizes are not compared with expectedChunkSize: chunks of 13, 7 and 5 bytes pass for a total of
  // 25.
  if (total != m.TotalSize) return Fail(Format("uploaded size mismatch: got {}, want {}", total, m.TotalSize));
  return Ok();
}

Status removeChunkSession(storage::StorageBackend& store, const Context& ctx, std::int64_t user,
                          std::string_view uploadID) {
  // When deleting the description fails, the error is returned and the folder is not touched.
  if (auto s = store.Delete(ctx, user, chunkMetadataPath(uploadID)); !s) return s;
  return store.Delete(ctx, user, chunkSessionPath(uploadID));
}

Status recoverUploadsFolder(storage::StorageBackend& store, const Context& ctx, std::int64_t user) {
  auto obj = store.Get(ctx, user, storage::kUploadsDir);
  if (!obj) {
    // No entry under the reserved name means there is nothing to recover.
    if (obj.error().Is(storage::ErrNotFound)) return Ok();
    // A link is refused by every lookup; removing it never follows it.
    if (obj.error().Is(storage::ErrInvalidPath)) return store.Delete(ctx, user, storage::kUploadsDir);
    return Fail(obj.error());
  }
  if (obj->Info.IsDir) return Ok();
  // Someone's file under the reserved name: keep its bytes under a free name.
  const std::string base = std::string(storage::kUploadsDir) + ".recovered";
  // Tries ".orventa-uploads.recovered" first, then the suffixes -2 to -100.
  for (int n = 1; n <= 100; ++n) {
    const std::string aside = n == 1 ? base : Format("{}-{}", base, n);
    auto taken = store.Exists(ctx, user, aside);
    if (!taken) return Fail(taken.error());
    if (*taken) continue;
    // The bytes are copied before the original is deleted, so a failed copy leaves the file where
    // it was.
    if (auto s = store.Put(ctx, user, aside, *obj->Stream, obj->Info.Size); !s) return s;
    (void)obj->Stream->Close();
    return store.Delete(ctx, user, storage::kUploadsDir);
  }
  return Fail("no free name to move the reserved upload folder's file aside");
}

// Chunks are opened lazily in index order. A chunk that gives 0 bytes is counted into done_ and
// closed, and the loop goes on, so 0 is returned only for n == 0 or after the last chunk.
Result<std::size_t> chunkSequenceReader::Read(char* buf, std::size_t n) {
  if (n == 0) return 0;
  for (;;) {
    if (!current_) {
      if (index_ >= chunkCount_) return 0;
      auto obj = store_.Get(ctx_, userID_, chunkPartPath(uploadID_, index_));
      // A missing chunk fails the read with the store's error, and index_ is not advanced.
      if (!obj) return Fail(obj.error());
      current_ = std::move(obj->Stream);
      readInCurrent_ = 0;
      // While a chunk is open, index_ already names the next chunk.
      ++index_;
    }
    auto got = current_->Read(buf, n);
    if (!got) return got;
    readInCurrent_ += static_cast<std::int64_t>(*got);
    if (*got > 0) return got;
    // The count must be taken before Close, because consumedInCurrent reads the open descriptor's
    // offset.
    done_ += consumedInCurrent();
    (void)current_->Close();
    current_.reset();
  }
}

std::int64_t chunkSequenceReader::consumedInCurrent() const {
  if (!current_) return 0;
  // Bytes copied in the kernel from the descriptor moved its offset only.
  if (const int fd = current_->LocalFd(); fd >= 0) {
    const off_t pos = ::lseek(fd, 0, SEEK_CUR);
    // A failed lseek falls back to the bytes counted by Read.
    if (pos >= 0) return static_cast<std::int64_t>(pos);
  }
  return readInCurrent_;
}

std::int64_t chunkSequenceReader::Consumed() const { return done_ + consumedInCurrent(); }

// Returns -1 whenever no chunk is open: before the first Read, and after each chunk ends until
// Read opens the next one.
int chunkSequenceReader::LocalFd() const { return current_ ? current_->LocalFd() : -1; }

Status chunkSequenceReader::Close() {
  // With no chunk open, Close returns Ok, so calling it again and from the destructor does
  // nothing.
  if (!current_) return Ok();
  Status s = current_->Close();
  current_.reset();
  return s;
}

}  // namespace orventa::file
