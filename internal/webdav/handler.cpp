/*
 * Turns authenticated HTTP requests into WebDAV operations on one user's files. WebDAVHandler
 * wraps a shared davHandler in davAuthenticate. ServeHTTP cleans the path below the prefix into a
 * davRequest and dispatches on the method. The DELETE and MKCOL handlers check the name, consult
 * isolatedFS, and pass the If and lock checks through mayWrite before changing anything. They then
 * update the usage, lock and property bookkeeping and tell the observer. The shared helpers build
 * hrefs and entity tags, map the file-system conditions to HTTP statuses, and detect request
 * bodies.
 */
#include "internal/webdav/handler.h"

#include <cstdio>
#include <memory>

#include "internal/file/stored_content.h"
#include "internal/http/content.h"
#include "internal/http/headers.h"
#include "internal/http/mime.h"
#include "internal/http/request.h"
#include "internal/storage/local.h"
#include "internal/webdav/auth.h"
#include "internal/webdav/if_header.h"
#include "internal/webdav/webdav.h"
#include "internal/webdav/xml.h"

namespace orventa::webdav {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Rounds toward negative infinity, e.g. -1 ns gives 0, then -1, so times before the epoch fall in
// the right second.
std::int64_t unixSeconds(std::int64_t nanos) {
  std::int64_t s = nanos / kNanosPerSecond;
  if (nanos < 0 && nanos % kNanosPerSecond != 0) --s;
  return s;
}

// Content that came from a user: on our own origin it must never run as
// the web client, and browsers must not guess another type for it.
void setSafetyHeaders(http::ResponseWriter& w) {
  w.Header().Set("Content-Security-Policy", "sandbox");
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

}  // namespace

http::HandlerFunc WebDAVHandler(storage::StorageBackend& store, file::StoreObserver& observer,
                                user::Repository& users) {
  // The lambda holds the shared_ptr, so the handler lives as long as the returned function.
  auto dav = std::make_shared<davHandler>(store, observer);
  return davAuthenticate(users, [dav](http::Context& c) { dav->ServeHTTP(c); });
}

// --- shared helpers --------------------------------------------------------

std::string davHref(std::string_view rel, bool dir) {
  // Folders other than the top get a trailing slash. The top already ends in the one added after
  // the prefix.
  std::string href(kDavPrefix);
  href += '/';
  href += http::PathEscape(rel);
  if (dir && !rel.empty()) href += '/';
  return href;
}

std::string davETag(const davInfo& info) {
  char buf[64];
  // Modification time and size in hexadecimal, e.g. modNanos 255 and size 16 give "ff-10" in
  // quotes. A change to either gives a new tag.
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(info.modNanos),
                static_cast<unsigned long long>(info.size));
  return buf;
}

void davText(http::Context& c, int status, std::string_view text) { http::TextError(c.Writer(), status, text); }

int davStatusFor(const Error& err) {
  if (err.Is(ErrDavNotExist)) return 404;
  if (err.Is(ErrDavExist) || err.Is(ErrDavIsDir)) return 405;
  if (err.Is(ErrDavInvalid) || err.Is(ErrDavPermission)) return 403;
  // Space, property-store and lock-table exhaustion all answer 507 Insufficient Storage.
  if (err.Is(ErrDavNoSpace) || err.Is(ErrDavPropsFull) || err.Is(ErrDavTooManyLocks)) return 507;
  if (err.Is(ErrDavLocked)) return 423;
  if (err.Is(ErrDavBadXML) || err.Is(ErrDavBadIf)) return 400;
  if (err.Is(http::ErrBodyTooLarge)) return 413;
  // Anything not recognised, including backend errors davErr passed through, is a 500.
  return 500;
}

void davFail(http::Context& c, const Error& err) { davText(c, davStatusFor(err), err.message()); }

bool davHasBody(const http::Request& req) {
  // A declared length decides on its own. Without one, any Transfer-Encoding other than identity
  // means a body follows.
  if (auto n = req.ContentLength()) return *n > 0;
  auto te = req.Header("Transfer-Encoding");
  return te && !te->empty() && !http::EqualFold(*te, "identity");
}

Result<std::string> davReadBody(http::Request& req) { return req.ReadAllBody(kDavXMLMaxBody); }

std::optional<std::string> davHandler::pathFromURL(davRequest& r, std::string_view url) {
  std::string_view path = url;
  // An absolute path is used as it is. A full URL must use http or https and name this server.
  if (!url.starts_with("/")) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view proto = url.substr(0, scheme);
    if (!http::EqualFold(proto, "http") && !http::EqualFold(proto, "https")) return std::nullopt;
    std::string_view rest = url.substr(scheme + 3);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    // The authority must be this server as the client addressed it.
    auto hostOnly = [&](std::string_view h) {
      // The scheme's default port is dropped from both sides, so "h:443" under https matches a
      // Host of "h".
      const std::string dflt = http::EqualFold(proto, "https") ? ":443" : ":80";
      if (h.ends_with(dflt)) h.remove_suffix(dflt.size());
      return h;
    };
    auto host = r.c.Req().Header("Host");
    // A URL with no Host header to compare against is refused as well.
    if (!host || !http::EqualFold(hostOnly(authority), hostOnly(*host))) return std::nullopt;
  }
  // Query and fragment are cut off before decoding, so an escaped "?" inside the path survives.
  path = path.substr(0, path.find_first_of("?#"));
  auto decoded = http::PathUnescape(path);
  if (!decoded) return std::nullopt;
  // The bare prefix maps to "/", the top. A path must otherwise continue with a slash after the
  // prefix, so a longer name that only starts with it is refused.
  if (*decoded == kDavPrefix) return std::string("/");
  if (!decoded->starts_with(std::string(kDavPrefix) + "/")) return std::nullopt;
  return decoded->substr(kDavPrefix.size());
}

// --- dispatch --------------------------------------------------------------

void davHandler::ServeHTTP(http::Context& c) {
  const auto* id = c.GetAs<std::int64_t>(kDavUserKey);
  davRequest r{c, id ? *id : 0, std::nullopt};
  std::string_view p = c.Req().Path();
  // The prefix is stripped before cleaning, so r.rel is relative to the user folder.
  if (p.starts_with(kDavPrefix)) p.remove_prefix(kDavPrefix.size());
  r.rel = cleanDavName(p);
  // A write in flight, or one a crash cut short, is nobody's file: it is
  // not found, whatever the method (PUT and MKCOL refuse the name later).
  if (r.rel && storage::IsTempName(davBase(*r.rel))) {
    const std::string& m = c.Req().Method();
    // Only PUT and MKCOL keep the name, so they can answer their own refusal. For every other
    // method it is treated as nonexistent.
    if (m != "PUT" && m != "MKCOL") r.rel.reset();
  }

  const std::string& m = c.Req().Method();
  if (m == "OPTIONS") return options(r);
  if (m == "GET" || m == "HEAD") return getHead(r);
  if (m == "PUT") return put(r);
  if (m == "DELETE") return remove(r);
  if (m == "MKCOL") return mkcol(r);
  if (m == "COPY") return copyMove(r, false);
  if (m == "MOVE") return copyMove(r, true);
  if (m == "PROPFIND") return propfind(r);
  if (m == "PROPPATCH") return proppatch(r);
  if (m == "LOCK") return lock(r);
  if (m == "UNLOCK") return unlock(r);
  if (m == "POST") {
    c.Writer().Header().Set("Allow", "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK");
    return davText(c, 405, "POST is not supported here");
  }
  davText(c, 400, "unknown method " + m);
}

// --- OPTIONS, GET, HEAD ----------------------------------------------------

void davHandler::options(davRequest& r) {
  auto& h = r.c.Writer().Header();
  h.Set("DAV", "1, 2");
  h.Set("MS-Author-Via", "DAV");
  h.Set("Allow", "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK");
  h.Set("Content-Length", "0");
  r.c.Writer().WriteHeader(200);
}

void davHandler::getHead(davRequest& r) {
  if (!r.rel) return davText(r.c, 404, "not found");
  auto obj = fs_.Open(r.c, *r.rel);
  if (!obj) return davFail(r.c, obj.error());
  // Only the fields the answer needs are copied. Birth time and link flag keep their defaults.
  const davInfo info = [&] {
    davInfo i;
    i.name = obj->Info.Name;
    i.size = obj->Info.Size;
    i.modNanos = obj->Info.ModTime;
    i.dir = obj->Info.IsDir;
    return i;
  }();
  auto& w = r.c.Writer();
  setSafetyHeaders(w);
  if (info.dir) {
    (void)obj->Stream->Close();
    // A plain listing for a browser that opens a folder: names, folders
    // with a trailing slash.
    auto entries = fs_.List(r.c, *r.rel);
    if (!entries) return davFail(r.c, entries.error());
    std::string body;
    for (const davInfo& e : *entries) {
      // Temporary write files stay hidden, as they do for direct requests.
      if (storage::IsTempName(e.name)) continue;
      body += e.name;
      if (e.dir) body += '/';
      body += '\n';
    }
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    (void)w.Write(body);
    return;
  }
  w.Header().Set("ETag", davETag(info));
  std::string ctype = http::TypeByExtension(http::Ext(info.name));
  w.Header().Set("Content-Type", ctype.empty() ? "application/octet-stream" : ctype);
  // ServeStored gets the modification time in whole seconds, rounded down by unixSeconds.
  file::ServeStored(r.c.Req(), w, *obj->Stream, info.name, info.size, unixSeconds(info.modNanos));
}

// --- DELETE, MKCOL ---------------------------------------------------------

void davHandler::remove(davRequest& r) {
  if (!r.rel) return davText(r.c, 404, "not found");
  const std::string& rel = *r.rel;
  if (rel.empty()) return davText(r.c, 403, "the top folder cannot be removed");
  // A link that leads out of the folder cannot be looked through, but it
  // can be removed: removal never follows it.
  auto info = fs_.Stat(r.c, rel);
  // A permission failure usually means a link leading out of the folder. It may still be removed,
  // and it is treated as a non-folder.
  if (!info && !info.error().Is(ErrDavPermission)) return davFail(r.c, info.error());
  const bool dir = info && info->dir;
  // A Depth header on a collection must be "infinity". Without the header the delete is allowed.
  if (auto depth = r.c.Req().Header("Depth"); depth && dir && *depth != "infinity") {
    return davText(r.c, 400, "a collection is deleted with Depth infinity only");
  }
  std::set<std::string> tokens;
  // Deep and membership checks, because removal takes everything below the name and changes its
  // parent.
  if (!mayWrite(r, true, true, tokens)) return;
  if (auto s = fs_.RemoveAll(r.c, rel); !s) {
    // A failed removal may have removed part of the tree, so the cached usage is dropped rather
    // than adjusted.
    usage_.Invalidate(r.user);
    return davFail(r.c, s.error());
  }
  // Only a plain file with known size is subtracted exactly, e.g. a 5-byte file lowers usage by 5.
  // Folders and unstatable links force a recount.
  if (info && !dir) {
    usage_.Add(r.user, -info->size);
  } else {
    usage_.Invalidate(r.user);
  }
  // Locks and properties of the name and of what lay below it go with it.
  locks_.RemoveBelow(r.user, rel);
  props_.Remove(r.user, rel);
  observer_.PathRemoved(r.c.Ctx(), r.user, rel);
  r.c.Writer().WriteHeader(204);
}

void davHandler::mkcol(davRequest& r) {
  if (!r.rel) return davText(r.c, 404, "not found");
  // A body on MKCOL is refused with 415 Unsupported Media Type before any check on the name.
  if (davHasBody(r.c.Req())) return davText(r.c, 415, "MKCOL takes no body");
  const std::string& rel = *r.rel;
  if (rel.empty()) return davText(r.c, 405, "the collection exists");
  // Reserved names are refused with the shared 403 text before the file system is asked.
  if (storage::IsReservedName(rel)) return davText(r.c, 403, davReservedNameText);
  if (auto info = fs_.Stat(r.c, rel); info) {
    return davText(r.c, 405, "the name is taken");
  } else if (!info.error().Is(ErrDavNotExist)) {
    return davFail(r.c, info.error());
  }
  std::set<std::string> tokens;
  // Not deep, since the new folder has nothing below it. Membership is checked because the parent
  // gains a member.
  if (!mayWrite(r, false, true, tokens)) return;
  if (auto s = fs_.Mkdir(r.c, rel); !s) {
    // A not-exist failure here comes from the missing parent and is answered 409 Conflict.
    if (s.error().Is(ErrDavNotExist)) return davText(r.c, 409, "the parent collection does not exist");
    return davFail(r.c, s.error());
  }
  // Properties left behind by a resource of that name that was removed
  // some other way do not belong to the new one.
  props_.Remove(r.user, rel);
  observer_.FolderMade(r.c.Ctx(), r.user, rel);
  r.c.Writer().WriteHeader(201);
}

}  // namespace orventa::webdav
