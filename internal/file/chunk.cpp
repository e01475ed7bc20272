// Resumable chunked upload: opening, completing and cancelling a session.
// Chunks arrive through UploadChunk (chunk_upload.cpp).
#include "internal/file/chunk.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <optional>

#include "internal/auth/identity.h"
#include "internal/common/memory_reader.h"
#include "internal/file/content_hash.h"
#include "internal/file/handler.h"
#include "internal/http/bind.h"
#include "internal/http/json.h"
#include "internal/meta/db.h"

namespace orventa::file {

namespace {

// Longest name most file systems hold in one path element.
constexpr std::size_t kMaxNameBytes = 255;

// Passes the assembled bytes on and fails when they do not add up to the
// session's total, so a chunk changed behind the session's back can never
// produce a file of the wrong length. Bytes copied in the kernel through
// LocalFd are counted by the chunks' reader.
class sizeCheckedSource final : public Reader {
 public:
  sizeCheckedSource(chunkSequenceReader& in, std::int64_t want) : in_(in), want_(want) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = in_.Read(buf, n);
    if (!got) return got;
    const std::int64_t seen = in_.Consumed();
    if ((*got == 0 && n > 0 && seen != want_) || seen > want_) {
      return Fail("assembled size differs from the upload size");
    }
    return got;
  }
  int LocalFd() const override { return in_.LocalFd(); }

 private:
  chunkSequenceReader& in_;
  std::int64_t want_;
};

// Whether name can be stored as one file of the target folder. Beyond the
// plain checks (empty, ".", separators only), names that could never be
// written are refused here, before the client sends any chunk.
bool validFileName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name == "/") return false;
  return name.size() <= kMaxNameBytes && name.find('\0') == std::string::npos;
}

boost::json::array indexArray(const std::vector<std::int64_t>& indexes) {
  boost::json::array a;
  a.reserve(indexes.size());
  for (std::int64_t i : indexes) a.push_back(i);
  return a;
}

}  // namespace

void writeChunkMetadataError(http::Context& c, const Error& err) {
  if (err.message().find("not found") != std::string::npos) return c.Error(404, "upload session not found");
  c.Error(500, "failed to load upload session");
}

void writeChunkStoreError(http::Context& c, const Error& err, std::string_view what) {
  if (err.Is(storage::ErrNoSpace)) return c.Error(507, std::string(what) + ": " + storage::ErrNoSpace.message());
  c.Error(500, std::string(what));
}

void Handler::InitChunkUpload(http::Context& c) {
  const std::int64_t user = auth::CurrentUserID(c);
  chunkUploadMetadata m;
  std::string clientName;
  std::string clientTarget;
  http::Binder b;
  b.String("FileName", "file_name", &clientName, http::Rules().Required())
      .String("TargetPath", "target_path", &clientTarget)
      .Int64("TotalChunks", "total_chunks", &m.TotalChunks, http::Rules().Required())
      .Int64("TotalSize", "total_size", &m.TotalSize, http::Rules().Required())
      .Int64("ChunkSize", "chunk_size", &m.ChunkSize, http::Rules().Required())
      .Int64("ModifiedAt", "modified_at", &m.ModifiedAt);
  if (auto s = http::BindJSON(c.Req(), b); !s) return c.Error(400, "invalid upload metadata");

  if (m.TotalChunks < 1 || m.TotalChunks > kMaxChunkCount || m.TotalSize < 1 || m.TotalSize > kMaxUploadSize ||
      m.ChunkSize < 1 || m.ChunkSize > kMaxChunkSize) {
    return c.Error(400, "invalid upload size or chunk count");
  }
  m.FileName = lastElement(clientName);
  if (!validFileName(m.FileName)) return c.Error(400, "invalid file name");
  m.TargetPath = cleanRelativePath(clientTarget);
  if (isReservedPath(m.TargetPath) || m.TargetPath.find('\0') != std::string::npos) {
    return c.Error(400, "invalid target path");
  }
  if (reservedNameProblem(m.TargetPath)) return c.Error(400, "invalid target path");
  // The reserved folder's own name at the top of the tree, or a temporary
  // file's name.
  const std::string target = cleanRelativePath(joinClean(m.TargetPath, m.FileName));
  if (isReservedPath(target) || reservedNameProblem(target)) return c.Error(400, "invalid file name");

  const Context ctx = c.Ctx();
  if (auto s = recoverUploadsFolder(store, ctx, user); !s) {
    return writeChunkStoreError(c, s.error(), "failed to initialize upload");
  }
  if (auto found = findResumableUpload(store, ctx, user, m)) {
    return c.JSON(200, http::Obj({{"upload_id", boost::json::value(found->UploadID)},
                                  {"uploaded_chunks", indexArray(found->UploadedChunks)}}));
  }

  auto id = newUploadID();
  if (!id) return c.Error(500, "failed to initialize upload");
  m.CreatedAt = meta::NowSeconds();
  const std::string text = encodeChunkMetadata(m);
  MemoryReader src(text);
  if (auto s = store.Put(ctx, user, chunkMetadataPath(*id), src, static_cast<std::int64_t>(text.size())); !s) {
    return writeChunkStoreError(c, s.error(), "failed to initialize upload");
  }
  c.JSON(201, http::Obj({{"upload_id", boost::json::value(*id)}, {"uploaded_chunks", boost::json::array()}}));
}

void Handler::CompleteChunkUpload(http::Context& c) {
  const std::int64_t user = auth::CurrentUserID(c);
  std::string id;
  http::Binder b;
  b.String("UploadID", "upload_id", &id, http::Rules().Required());
  if (auto s = http::BindJSON(c.Req(), b); !s || !isUploadID(id)) return c.Error(400, "invalid upload id");

  auto held = uploadLocks.lockForUpload(user, id);
  held.endSession();
  const Context ctx = c.Ctx();
  auto m = loadChunkMetadata(store, ctx, user, id);
  if (!m) return writeChunkMetadataError(c, m.error());
  if (auto s = validateChunks(store, ctx, user, id, *m); !s) return c.Error(400, s.error().message());

  const std::string target = joinClean(m->TargetPath, m->FileName);
  // A description that was not written by InitChunkUpload could name the
  // top of the tree or the reserved folder; nothing is assembled there.
  if (cleanRelativePath(target).empty() || isReservedPath(target)) return c.Error(500, "failed to assemble upload");

  chunkSequenceReader chunks(store, ctx, user, id, m->TotalChunks);
  sizeCheckedSource src(chunks, m->TotalSize);
  // Hashed only for a backup's verification, which then reads nothing
  // again; otherwise the chunks are copied in the kernel.
  HashingReader hashed(src, observer.WantsContentHash(user, cleanRelativePath(target)));
  if (auto s = store.Put(ctx, user, target, hashed, m->TotalSize); !s) {
    (void)chunks.Close();
    return writeChunkStoreError(c, s.error(), "failed to assemble upload");
  }
  if (auto s = chunks.Close(); !s) return c.Error(500, "failed to assemble upload");
  (void)removeChunkSession(store, ctx, user, id);

  if (auto digest = hashed.HexDigest()) observer.ContentHashed(ctx, user, target, *digest);
  observer.FileStored(ctx, user, target, m->ModifiedAt);
  c.JSON(201, http::Obj({{"path", boost::json::value(target)}, {"size", boost::json::value(m->TotalSize)}}));
}

void Handler::CancelChunkUpload(http::Context& c) {
  const std::int64_t user = auth::CurrentUserID(c);
  const std::string id = c.DefaultQuery("upload_id", "");
  if (!isUploadID(id)) return c.Error(400, "invalid upload id");

  auto held = uploadLocks.lockForUpload(user, id);
  held.endSession();
  if (auto s = removeChunkSession(store, c.Ctx(), user, id); !s) {
    return c.Error(500, "failed to cancel upload");
  }
  c.Status(204);
}

}  // namespace orventa::file
