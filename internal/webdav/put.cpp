// PUT: the body goes into a temporary file beside the target, which is
// renamed over the target only once the whole body has arrived and is on
// disk. A PUT that fails (the client goes away, the disk fills) leaves the
// previous content as it was and no temporary file behind.
#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "internal/common/atomic_file.h"
#include "internal/file/content_hash.h"
#include "internal/storage/local.h"
#include "internal/webdav/handler.h"

namespace orventa::webdav {

namespace {

constexpr std::size_t kCopyBuffer = 1u << 20;

}  // namespace

std::string davTempName(std::string_view base) { return storage::TempNameFor(base); }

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

  // The body goes to a temporary beside the target (opened beneath the
  // user folder like every name here), flushed and renamed over it.
  auto folder = fs_.OpenFile(r.c, davParent(rel), O_RDONLY | O_DIRECTORY, 0);
  if (!folder) return davFail(r.c, folder.error());
  auto file = fs::AtomicFile::Create(folder->Fd(), [&] { return davTempName(davBase(rel)); });
  (void)folder->Close();
  // Failures of the temporary file are told as failures of the target: its
  // name is the server's business. The temporary goes with the file.
  auto failed = [&](const fs::StepError& e) {
    const Error err = davSysError(e.op, rel, e.errnum);
    if (err.Is(ErrDavNoSpace)) return davText(r.c, 507, "write /" + rel + ": " + ErrDavNoSpace.message());
    davText(r.c, davStatusFor(err), err.message());
  };
  if (!file) return failed(file.error());
  std::vector<char> buf(kCopyBuffer);
  std::int64_t written = 0;
  // Hashed on the way in, for a backup's verification.
  file::ContentHash hash;
  for (;;) {
    auto n = req.ReadBody(buf.data(), buf.size());
    if (!n) return davText(r.c, 400, "request body incomplete: " + n.error().message());
    if (*n == 0) break;
    hash.Update(buf.data(), *n);
    if (auto s = file->Write(buf.data(), *n); !s) return failed(s.error());
    written += static_cast<std::int64_t>(*n);
  }
  if (auto s = file->Commit(davBase(rel)); !s) return failed(s.error());

  usage_.Add(r.user, written - (exists ? existing->size : 0));
  // A new resource starts without properties, whatever an earlier one of
  // that name (removed some other way) had.
  if (!exists) props_.Remove(r.user, rel);
  observer_.ContentHashed(Context::Background(), r.user, rel, hash.HexDigest());
  // A WebDAV client sends no capture time.
  observer_.FileStored(Context::Background(), r.user, rel, 0);
  if (auto info = fs_.Stat(r.c, rel); info) r.c.Writer().Header().Set("ETag", davETag(*info));
  r.c.Writer().WriteHeader(exists ? 204 : 201);
}

}  // namespace orventa::webdav
