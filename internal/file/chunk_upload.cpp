// UploadChunk: one chunk of an upload session, sent raw (the request body)
// or as the file part "file" of a multipart form. Either way the bytes go
// straight from the connection to the chunk's temporary file. Chunks are
// not flushed one by one: the completion flushes the assembled file once,
// and a chunk that a crash lost before that comes back shorter or missing,
// so resuming asks for it again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>

#include <boost/json/value.hpp>

#include "internal/auth/identity.h"
#include "internal/common/fs.h"
#include "internal/common/unique_fd.h"
#include "internal/file/chunk.h"
#include "internal/file/handler.h"
#include "internal/http/json.h"
#include "internal/http/multipart.h"

namespace orventa::file {

namespace {

// Longest text field value kept; an upload id or a chunk index is far
// shorter, so a longer value is simply invalid.
constexpr std::size_t kMaxFieldBytes = 4096;

// The raw request body, exactly its declared length.
class bodySource final : public Reader {
 public:
  bodySource(http::Request& req, std::int64_t size) : req_(req), left_(size) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (left_ == 0 || n == 0) return 0;
    auto got = req_.ReadBody(buf, static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(n))));
    if (!got) return got;
    if (*got == 0) return Fail(http::ErrMultipartEOF);  // shorter than declared
    left_ -= static_cast<std::int64_t>(*got);
    return got;
  }

 private:
  http::Request& req_;
  std::int64_t left_;
};

// A file part streamed as it arrives; fails as soon as it grows past the
// chunk limit, and at its end when it was empty, so no chunk of a wrong
// size ever replaces a stored one.
class partSource final : public Reader {
 public:
  explicit partSource(http::Part& part) : part_(part) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (n == 0) return 0;
    auto got = part_.Read(buf, n);
    if (!got) return got;
    size_ += static_cast<std::int64_t>(*got);
    if (size_ > kMaxChunkSize || (*got == 0 && size_ == 0)) {
      badSize_ = true;
      return Fail("invalid chunk size");
    }
    return got;
  }
  bool badSize() const { return badSize_; }

 private:
  http::Part& part_;
  std::int64_t size_ = 0;
  bool badSize_ = false;
};

// A file part that arrived before the fields naming its session, kept in an
// unnamed temporary file until they have been read.
struct spooledPart {
  fs::UniqueFd fd;
  std::int64_t size = 0;
  bool tooLarge = false;
};

class spoolSource final : public Reader {
 public:
  explicit spoolSource(int fd) : fd_(fd) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t got = 0;
    if (const int err = fs::ReadFull(fd_, buf, n, got); err != 0) return Fail("read chunk: " + fs::ErrnoText(err));
    return got;
  }
  int LocalFd() const override { return fd_; }

 private:
  int fd_;
};

// Copies the part to an unnamed file, stopping one byte past the chunk
// limit. A failure of the body is a failure of the form, a failure of the
// file a failure to read the chunk (noSpace when the disk was full).
struct spoolOutcome {
  std::optional<spooledPart> part;
  bool formBroken = false;
  bool noSpace = false;
};
spoolOutcome spool(http::Part& part, const std::string& dir) {
  spoolOutcome out;
  auto failed = [&out](int err) {
    out.noSpace = err == ENOSPC || err == EDQUOT;
    return std::move(out);
  };
  auto fd = fs::OpenUnnamed(dir.empty() ? "/tmp" : dir);
  if (!fd) return failed(fd.error());
  spooledPart sp{std::move(*fd)};
  std::vector<char> buf(256 << 10);
  for (;;) {
    auto got = part.Read(buf.data(), buf.size());
    if (!got) {
      out.formBroken = true;
      return out;
    }
    if (*got == 0) break;
    sp.size += static_cast<std::int64_t>(*got);
    if (sp.size > kMaxChunkSize) {
      sp.tooLarge = true;
      break;
    }
    if (const int err = fs::WriteAll(sp.fd.Get(), buf.data(), *got); err != 0) return failed(err);
  }
  if (::lseek(sp.fd.Get(), 0, SEEK_SET) != 0) return failed(errno);
  out.part = std::move(sp);
  return out;
}

// A text field's value, at most kMaxFieldBytes of it; budget is what all
// text fields together may still hold. nullopt when the form is broken or
// over budget.
std::optional<std::string> readField(http::Part& part, std::size_t& budget, bool& tooLong) {
  std::string value;
  char buf[4096];
  tooLong = false;
  for (;;) {
    auto got = part.Read(buf, sizeof buf);
    if (!got) return std::nullopt;
    if (*got == 0) return value;
    if (*got > budget) return std::nullopt;
    budget -= *got;
    if (value.size() + *got > kMaxFieldBytes) tooLong = true;
    if (!tooLong) value.append(buf, *got);
  }
}

// The raw form: the media type, parameters left aside, is exactly this.
bool isRawChunk(const http::Request& req) {
  std::string_view ct = req.Header("Content-Type").value_or("");
  const std::size_t end = ct.find_first_of("; \t");
  if (end != std::string_view::npos) ct = ct.substr(0, end);
  return ct == "application/octet-stream";
}

struct chunkSession {
  uploadLockRegistry::lock held;
  std::string id;
  std::int64_t index;
  chunkUploadMetadata meta;
};

// Checks the id and index, takes the session's lock and loads its
// description. Answers itself and gives nothing when any of it fails.
std::optional<chunkSession> openChunkSession(http::Context& c, storage::StorageBackend& store,
                                             uploadLockRegistry& locks, std::int64_t user, const Context& ctx,
                                             const std::string& id, const std::string& indexText) {
  const std::optional<std::int64_t> index = parseChunkIndex(indexText);
  if (!index || !isUploadID(id)) {
    c.Error(400, "invalid upload id or chunk index");
    return std::nullopt;
  }
  auto held = locks.lockForUpload(user, id);
  auto m = loadChunkMetadata(store, ctx, user, id);
  if (!m) {
    writeChunkMetadataError(c, m.error());
    return std::nullopt;
  }
  if (*index < 0 || *index >= m->TotalChunks) {
    c.Error(400, "chunk index out of range");
    return std::nullopt;
  }
  return chunkSession{std::move(held), id, *index, std::move(*m)};
}

void chunkStored(http::Context& c, const chunkSession& s) {
  c.JSON(201, http::Obj({{"chunk_index", boost::json::value(s.index)}, {"upload_id", boost::json::value(s.id)}}));
}

}  // namespace

void Handler::UploadChunk(http::Context& c) {
  const std::int64_t user = auth::CurrentUserID(c);
  const Context ctx = c.Ctx();
  http::Request& req = c.Req();

  if (isRawChunk(req)) {
    auto s = openChunkSession(c, store, uploadLocks, user, ctx, c.DefaultQuery("upload_id", ""),
                              c.DefaultQuery("chunk_index", ""));
    if (!s) return;
    const std::optional<std::uint64_t> size = req.ContentLength();
    if (!size || *size < 1 || *size > static_cast<std::uint64_t>(kMaxChunkSize)) {
      return c.Error(400, "invalid chunk size");
    }
    bodySource src(req, static_cast<std::int64_t>(*size));
    if (auto st = store.PutUnsynced(ctx, user, chunkPartPath(s->id, s->index), src, static_cast<std::int64_t>(*size)); !st) {
      return writeChunkStoreError(c, st.error(), "failed to store chunk");
    }
    return chunkStored(c, *s);
  }

  // The form is read part by part. The fields come first in the usual
  // order, and then the file part streams straight into the chunk; a file
  // part that comes before them waits in a temporary file. A body that is
  // not a readable form counts as one without fields.
  std::optional<std::string> id;
  std::optional<std::string> index;
  std::optional<spooledPart> spooled;
  bool formBroken = false;
  const std::string spoolDir = store.SpoolDir();

  auto reader = http::MultipartReader::ForRequest(req);
  if (!reader) formBroken = true;
  std::size_t budget = http::kMaxFormValueBytes;
  while (!formBroken) {
    auto next = (*reader)->NextPart();
    if (!next) {
      formBroken = true;
      break;
    }
    if (!*next) break;
    http::Part& part = **next;
    if (part.FormName().empty()) continue;

    if (part.FileName().empty()) {
      bool tooLong = false;
      auto value = readField(part, budget, tooLong);
      if (!value) {
        formBroken = true;
        break;
      }
      // An overlong value can be neither an id nor an index.
      if (tooLong) value->assign(1, '-');
      if (part.FormName() == "upload_id" && !id) id = std::move(*value);
      else if (part.FormName() == "chunk_index" && !index) index = std::move(*value);
      continue;
    }
    if (part.FormName() != "file" || spooled) continue;

    if (id && index) {
      auto s = openChunkSession(c, store, uploadLocks, user, ctx, *id, *index);
      if (!s) return;
      partSource src(part);
      // The part's size is known only at its end; partSource holds it to
      // the chunk bounds while it streams.
      if (auto st = store.PutUnsynced(ctx, user, chunkPartPath(s->id, s->index), src, kMaxChunkSize); !st) {
        if (src.badSize()) return c.Error(400, "invalid chunk size");
        return writeChunkStoreError(c, st.error(), "failed to store chunk");
      }
      return chunkStored(c, *s);
    }
    spoolOutcome out = spool(part, spoolDir);
    if (out.formBroken) {
      formBroken = true;
      break;
    }
    if (!out.part) {
      // The spool lies beside the users' trees: a full disk there is the
      // same full disk the chunk would meet.
      if (out.noSpace) return writeChunkStoreError(c, storage::ErrNoSpace, "failed to store chunk");
      return c.Error(500, "failed to read chunk");
    }
    // The rest of an oversized part is not worth reading to find the
    // fields behind it.
    if (out.part->tooLarge) return c.Error(400, "invalid chunk size");
    spooled = std::move(out.part);
  }

  if (formBroken) {
    id.reset();
    index.reset();
  }
  auto s = openChunkSession(c, store, uploadLocks, user, ctx, id.value_or(""), index.value_or(""));
  if (!s) return;
  if (!spooled) return c.Error(400, "file is required");
  if (spooled->size < 1 || spooled->size > kMaxChunkSize) return c.Error(400, "invalid chunk size");
  spoolSource src(spooled->fd.Get());
  if (auto st = store.PutUnsynced(ctx, user, chunkPartPath(s->id, s->index), src, spooled->size); !st) {
    return writeChunkStoreError(c, st.error(), "failed to store chunk");
  }
  chunkStored(c, *s);
}

}  // namespace orventa::file
