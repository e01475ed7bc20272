// COPY and MOVE within the caller's tree. The Destination must name this
// server and lie below the prefix; its path is cleaned like the request
// path, so it cannot leave the user folder either. The work itself is the
// storage backend's, as for the file routes' move and copy.
#include <string>

#include "internal/storage/local.h"
#include "internal/webdav/handler.h"

namespace orventa::webdav {

namespace {

// The status for a move or copy the backend refused or failed.
int transferStatus(const Error& err) {
  if (err.Is(storage::ErrNotFound)) return 404;
  if (err.Is(storage::ErrExists)) return 412;
  if (err.Is(storage::ErrNoParent)) return 409;
  if (err.Is(storage::ErrIntoItself) || err.Is(storage::ErrHoldsSource) || err.Is(storage::ErrInvalidPath)) {
    return 403;
  }
  if (err.Is(storage::ErrNoSpace)) return 507;
  return 500;
}

}  // namespace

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

  if (dstExists && dst.empty()) return davText(r.c, 403, "the top folder cannot be replaced");

  // What stood at the destination goes with the change itself: the backend
  // puts it aside and back should the change fail.
  const Context ctx = r.c.Ctx();
  Status done = Ok();
  if (move) {
    done = store_.Move(ctx, r.user, src, dst, overwrite);
  } else if (srcInfo->dir && !deep) {
    // Depth 0: the collection alone, without its members.
    if (dstExists) done = fs_.RemoveAll(r.c, dst);
    if (done) done = fs_.Mkdir(r.c, dst);
    if (!done) {
      usage_.Invalidate(r.user);
      return davFail(r.c, done.error());
    }
  } else {
    done = store_.Copy(ctx, r.user, src, dst, overwrite);
  }
  if (!done) {
    usage_.Invalidate(r.user);
    return davText(r.c, transferStatus(done.error()), done.error().message());
  }

  if (dstExists) {
    props_.Remove(r.user, dst);
    if (dstInfo->dir) {
      usage_.Invalidate(r.user);
    } else {
      usage_.Add(r.user, -dstInfo->size);
    }
  }
  if (move) {
    props_.Move(r.user, src, dst);
    // Locks belong to their URL, not to the content: the source's go.
    locks_.RemoveBelow(r.user, src);
    observer_.TreeMoved(ctx, r.user, src, dst);
  } else {
    props_.Copy(r.user, src, dst, deep);
    if (srcInfo->dir) {
      usage_.Invalidate(r.user);
    } else {
      usage_.Add(r.user, srcInfo->size);
    }
    if (srcInfo->dir && !deep) {
      // The collection alone: a new empty folder where dst was.
      if (dstExists) observer_.PathRemoved(ctx, r.user, dst);
      observer_.FolderMade(ctx, r.user, dst);
    } else {
      observer_.TreeCopied(ctx, r.user, src, dst);
    }
  }
  r.c.Writer().WriteHeader(dstExists ? 204 : 201);
}

}  // namespace orventa::webdav
