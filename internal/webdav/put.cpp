// PUT: the body goes through the storage backend's atomic write (a
// temporary file beside the target, renamed over it once the whole body has
// arrived and is on disk). A PUT that fails (the client goes away, the disk
// fills) leaves the previous content as it was and no temporary file behind.
#include <optional>

#include "internal/file/content_hash.h"
#include "internal/storage/local.h"
#include "internal/webdav/handler.h"

namespace orventa::webdav {

namespace {

// The request body as the backend reads it, counting the bytes and keeping
// the failure of the body itself apart from those of the write.
class bodyReader final : public Reader {
 public:
  explicit bodyReader(http::Request& req) : req_(req) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = req_.ReadBody(buf, n);
    if (!got) {
      failure = got.error();
      return got;
    }
    bytes += static_cast<std::int64_t>(*got);
    return got;
  }

  std::int64_t bytes = 0;
  std::optional<Error> failure;

 private:
  http::Request& req_;
};

}  // namespace

void davHandler::put(davRequest& r) {
  http::Request& req = r.c.Req();
  if (!r.rel) return davText(r.c, 404, "not found");
  if (req.Header("Content-Range")) return davText(r.c, 400, "partial PUT is not supported");
  const std::string& rel = *r.rel;
  if (rel.empty()) return davText(r.c, 405, "the top folder is a collection");
  if (storage::IsReservedName(rel)) return davText(r.c, 403, davReservedNameText);

  auto existing = fs_.Stat(r.c, rel);
  if (!existing && !existing.error().Is(ErrDavNotExist)) return davFail(r.c, existing.error());
  const bool exists = existing.has_value();
  if (exists && existing->dir) return davText(r.c, 405, "a collection cannot be replaced by PUT");
  auto parent = fs_.Stat(r.c, davParent(rel));
  if (!parent || !parent->dir) return davText(r.c, 409, "the parent collection does not exist");

  std::set<std::string> tokens;
  if (!mayWrite(r, false, !exists, tokens)) return;

  bodyReader body(req);
  // Hashed on the way in only for a backup's verification.
  file::HashingReader hashed(body, observer_.WantsContentHash(r.user, rel));
  const auto declared = static_cast<std::int64_t>(req.ContentLength().value_or(0));
  if (auto s = fs_.Write(r.c, rel, hashed, declared); !s) {
    if (body.failure) return davText(r.c, 400, "request body incomplete: " + body.failure->message());
    if (s.error().Is(ErrDavNoSpace)) return davText(r.c, 507, "write /" + rel + ": " + ErrDavNoSpace.message());
    if (s.error().Is(ErrDavNotExist)) return davText(r.c, 409, "the parent collection does not exist");
    return davFail(r.c, s.error());
  }

  usage_.Add(r.user, body.bytes - (exists ? existing->size : 0));
  // A new resource starts without properties, whatever an earlier one of
  // that name (removed some other way) had.
  if (!exists) props_.Remove(r.user, rel);
  if (auto digest = hashed.HexDigest()) observer_.ContentHashed(r.c.Ctx(), r.user, rel, *digest);
  // A WebDAV client sends no capture time.
  observer_.FileStored(r.c.Ctx(), r.user, rel, 0);
  if (auto info = fs_.Stat(r.c, rel); info) r.c.Writer().Header().Set("ETag", davETag(*info));
  r.c.Writer().WriteHeader(exists ? 204 : 201);
}

}  // namespace orventa::webdav
