// COPY and MOVE within the caller's tree. The Destination must name this
// server and lie below the prefix; its path is cleaned like the request
// path, so it cannot leave the user folder either.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "internal/common/atomic_file.h"
#include "internal/common/fs.h"
#include "internal/storage/local.h"
#include "internal/webdav/handler.h"

namespace orventa::webdav {

namespace {

constexpr std::size_t kCopyBuffer = 1u << 20;

// Copies the rest of in to the file open at out, in the kernel where it can.
Status copyBytes(davFile& in, int out, const std::string& rel) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in.Fd(), nullptr, out, nullptr, kCopyBuffer * 16, 0);
    if (n == 0) return Ok();
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    const int err = errno;
    if (err == ENOSPC || err == EDQUOT) return Fail(ErrDavNoSpace.Wrap("copy"));
    return Fail(Error("copy: " + std::generic_category().message(err)));
  }
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto got = in.Read(buf.data(), buf.size());
    if (!got) return Fail(got.error());
    if (*got == 0) return Ok();
    if (const int err = fs::WriteAll(out, buf.data(), *got); err != 0) return Fail(davSysError("write", rel, err));
  }
}

}  // namespace

Status davHandler::copyFile(davRequest& r, const std::string& src, const std::string& dst) {
  auto in = fs_.OpenFile(r.c, src, O_RDONLY, 0);
  if (!in) return Fail(in.error());
  auto folder = fs_.OpenFile(r.c, davParent(dst), O_RDONLY | O_DIRECTORY, 0);
  if (!folder) return Fail(folder.error());
  auto out = fs::AtomicFile::Create(folder->Fd(), [&] { return davTempName(davBase(dst)); });
  (void)folder->Close();
  if (!out) return Fail(davSysError(out.error().op, dst, out.error().errnum));
  if (auto s = copyBytes(*in, out->Fd(), dst); !s) return s;
  if (auto s = out->Commit(davBase(dst)); !s) return Fail(davSysError(s.error().op, dst, s.error().errnum));
  return Ok();
}

Status davHandler::copyTree(davRequest& r, const std::string& src, const std::string& dst, bool deep) {
  auto info = fs_.Stat(r.c, src);
  if (!info) return Fail(info.error());
  if (!info->dir) return copyFile(r, src, dst);
  if (auto s = fs_.Mkdir(r.c, dst, 0755); !s) return s;
  if (!deep) return Ok();
  auto dir = fs_.OpenFile(r.c, src, O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return Fail(dir.error());
  auto entries = dir->Readdir();
  if (!entries) return Fail(entries.error());
  (void)dir->Close();
  for (const davInfo& e : *entries) {
    // Links are not copied (nothing here makes them), nor writes in flight.
    if (e.link || storage::IsTempName(e.name)) continue;
    if (auto s = copyTree(r, davJoin(src, e.name), davJoin(dst, e.name), true); !s) return s;
  }
  return Ok();
}

void davHandler::copyMove(davRequest& r, bool move) {
  http::Request& req = r.c.Req();
  if (!r.rel) return davText(r.c, 404, "not found");
  const std::string& src = *r.rel;

  auto destHeader = req.Header("Destination");
  if (!destHeader || destHeader->empty()) return davText(r.c, 400, "a Destination header is required");
  auto destPath = pathFromURL(r, *destHeader);
  if (!destPath) return davText(r.c, 502, "the destination is not on this WebDAV server");
  auto dstName = cleanDavName(*destPath);
  if (!dstName) return davText(r.c, 409, "the destination cannot be created");
  const std::string& dst = *dstName;

  bool deep = true;
  if (auto depth = req.Header("Depth")) {
    if (*depth == "0" && !move) {
      deep = false;
    } else if (*depth != "infinity") {
      return davText(r.c, 400, move ? "MOVE takes Depth infinity only" : "COPY takes Depth 0 or infinity");
    }
  }
  bool overwrite = true;
  if (auto ow = req.Header("Overwrite")) {
    if (*ow == "F" || *ow == "f") {
      overwrite = false;
    } else if (*ow != "T" && *ow != "t") {
      return davText(r.c, 400, "Overwrite is T or F");
    }
  }

  auto srcInfo = fs_.Stat(r.c, src);
  if (!srcInfo) return davFail(r.c, srcInfo.error());
  // Nothing is touched before these: replacing a destination that holds the
  // source would delete the source with it.
  if (src == dst) return davText(r.c, 403, "source and destination are the same");
  if (move && src.empty()) return davText(r.c, 403, "the top folder cannot be moved");
  if (srcInfo->dir && davWithin(dst, src)) {
    return davText(r.c, 403, "a collection cannot be copied or moved into itself");
  }
  if (davWithin(src, dst)) {
    return davText(r.c, 403, "the destination contains the source and cannot be replaced by it");
  }
  if (storage::IsReservedName(dst)) return davText(r.c, 403, davReservedNameText);

  std::set<std::string> tokens;
  if (!checkConditions(r, tokens)) return;
  if (move && !checkLocks(r, src, true, true, tokens)) return;

  auto dstInfo = fs_.Stat(r.c, dst);
  if (!dstInfo && !dstInfo.error().Is(ErrDavNotExist)) return davFail(r.c, dstInfo.error());
  const bool dstExists = dstInfo.has_value();
  if (!checkLocks(r, dst, true, true, tokens)) return;
  if (dstExists && !overwrite) return davText(r.c, 412, "the destination exists");
  auto dstParent = fs_.Stat(r.c, davParent(dst));
  if (!dstParent || !dstParent->dir) return davText(r.c, 409, "the destination's parent collection does not exist");

  if (dstExists) {
    if (dst.empty()) return davText(r.c, 403, "the top folder cannot be replaced");
    if (auto s = fs_.RemoveAll(r.c, dst); !s) {
      usage_.Invalidate(r.user);
      return davFail(r.c, s.error());
    }
    props_.Remove(r.user, dst);
    if (dstInfo->dir) {
      usage_.Invalidate(r.user);
    } else {
      usage_.Add(r.user, -dstInfo->size);
    }
  }

  if (move) {
    if (auto s = fs_.Rename(r.c, src, dst); !s) return davFail(r.c, s.error());
    props_.Move(r.user, src, dst);
    // Locks belong to their URL, not to the content: the source's go.
    locks_.RemoveBelow(r.user, src);
  } else {
    if (auto s = copyTree(r, src, dst, deep); !s) {
      usage_.Invalidate(r.user);
      // The failing write was to a temporary name; the client knows the target.
      if (s.error().Is(ErrDavNoSpace)) return davText(r.c, 507, "copy to /" + dst + ": " + ErrDavNoSpace.message());
      return davFail(r.c, s.error());
    }
    props_.Copy(r.user, src, dst, deep);
    if (srcInfo->dir) {
      usage_.Invalidate(r.user);
    } else {
      usage_.Add(r.user, srcInfo->size);
    }
  }
  r.c.Writer().WriteHeader(dstExists ? 204 : 201);
}

}  // namespace orventa::webdav
