// Folders and files leaving the server as one ZIP archive.
#include "internal/archive/zip_stream.h"
#include "internal/auth/identity.h"
#include "internal/common/log.h"
#include "internal/file/handler.h"
#include "internal/http/content.h"

namespace orventa::file {

namespace {

// Items one request may name; each is checked before the answer starts.
constexpr std::size_t kMaxArchivePaths = 1000;

// The archive's bytes into the answer (chunked: the length is known only
// at the end).
class ResponseSink final : public archive::Sink {
 public:
  explicit ResponseSink(http::ResponseWriter& w) : w_(w) {}
  Status Write(std::string_view data) override { return w_.Write(data); }

 private:
  http::ResponseWriter& w_;
};

// A place among the archives sent at once, given back when it ends.
class StreamSlot {
 public:
  StreamSlot(std::atomic<int>& count, int max) : count_(count) {
    held_ = count_.fetch_add(1, std::memory_order_acq_rel) < max;
    if (!held_) count_.fetch_sub(1, std::memory_order_acq_rel);
  }
  ~StreamSlot() {
    if (held_) count_.fetch_sub(1, std::memory_order_acq_rel);
  }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;
  bool Held() const { return held_; }

 private:
  std::atomic<int>& count_;
  bool held_ = false;
};

}  // namespace

void Handler::Archive(http::Context& c) {
  std::vector<std::string> paths;
  for (auto& [key, value] : c.Req().QueryPairs()) {
    if (key == "path") paths.push_back(std::move(value));
  }
  serveArchive(c, auth::CurrentUserID(c), paths);
}

void Handler::serveArchive(http::Context& c, std::int64_t user, const std::vector<std::string>& paths) {
  if (paths.empty()) return c.Error(400, "path is required");
  if (paths.size() > kMaxArchivePaths) return c.Error(400, "too many paths");
  archive::ZipStream zip(store, user, c.Ctx());
  for (const std::string& p : paths) {
    std::string rel = cleanRelativePath(p);
    if (rel.empty()) return c.Error(400, "path is required");
    if (isReservedPath(rel)) return c.Error(400, "invalid path");
    zip.Add(std::move(rel));
  }

  StreamSlot slot(archiveStreams, kMaxArchiveStreams);
  if (!slot.Held()) {
    c.Writer().Header().Set("Retry-After", "5");
    return c.Error(503, "too many archives in progress, try again later");
  }
  if (auto s = zip.Prepare(); !s) {
    if (s.error().Is(storage::ErrNotFound)) return c.Error(404, "file not found");
    if (s.error().Is(archive::ErrTooManyEntries)) return c.Error(400, s.error().message());
    return c.Error(storageErrorStatus(s.error()), s.error().message());
  }

  auto& h = c.Writer().Header();
  h.Set("Content-Type", "application/zip");
  h.Set("Content-Disposition", http::ContentDisposition("attachment", zip.ArchiveName()));
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "no-store");
  c.Writer().WriteHeader(200);
  ResponseSink sink(c.Writer());
  if (auto s = zip.WriteTo(sink); !s) {
    // The status line is gone: only a dropped connection (no closing
    // chunk) tells the client that the archive is not whole.
    if (!c.Writer().Broken()) log::Printf("archive for user {} failed: {}", user, s.error().message());
    c.Writer().AbortConnection();
  }
}

}  // namespace orventa::file
