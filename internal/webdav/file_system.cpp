/*
 * Maps WebDAV names onto one user's storage. cleanDavName turns a request name into a slash-joined
 * relative path, and target pairs it with the user id taken from the request context. Each
 * isolatedFS method then passes both to the storage backend. davErr translates known backend
 * failures into the WebDAV conditions, prefixed with the name, and passes other errors through
 * unchanged. List, Write, Mkdir and TreeBytes Stat the folder or parent first, so the backend is
 * not asked to list or write into a folder that is not there. davParent, davBase, davWithin and
 * davJoin expect names that are already cleaned.
 */
#include "internal/webdav/file_system.h"

#include <algorithm>
#include <utility>

#include "internal/common/path.h"

namespace orventa::webdav {

namespace {

// The backend's failure as WebDAV tells it apart, naming the path as the
// user knows it ("open /a/b: file does not exist").
Error davErr(std::string_view op, std::string_view rel, const Error& err) {
  // The prefix names the operation and the user-visible path, e.g. op "open" and rel "a/b" give
  // "open /a/b".
  std::string prefix(op);
  prefix += " /";
  prefix += rel;
  if (err.Is(storage::ErrNotFound)) return ErrDavNotExist.Wrap(prefix);
  if (err.Is(storage::ErrInvalidPath)) return ErrDavPermission.Wrap(prefix);  // a link on the way
  if (err.Is(storage::ErrNoSpace)) return ErrDavNoSpace.Wrap(prefix);
  // Any other failure keeps its own identity, so it matches none of the WebDAV conditions.
  return err;
}

davInfo infoFrom(const storage::FileInfo& f) {
  davInfo info;
  info.name = f.Name;
  info.size = f.Size;
  info.modNanos = f.ModTime;
  // A birth time of 0 counts as unknown, and the modification time stands in for it.
  info.bornNanos = f.BirthTime != 0 ? f.BirthTime : f.ModTime;
  info.dir = f.IsDir;
  info.link = f.IsLink;
  return info;
}

// The authenticated user of the request; 0 when there is none.
std::int64_t userOf(const http::Context& c) {
  const auto* id = c.GetAs<std::int64_t>(kDavUserKey);
  // A missing or non-positive id both count as no user.
  return id != nullptr && *id > 0 ? *id : 0;
}

// The cleaned name and the user it belongs to, or the reason it cannot
// exist: a backslash or NUL in the name, or no user (who has no folder).
struct davTarget {
  std::int64_t user;
  std::string rel;
};
Result<davTarget> target(const http::Context& c, std::string_view name, std::string_view op) {
  auto rel = cleanDavName(name);
  const std::int64_t user = userOf(c);
  // A bad name and a missing user give the same not-exist answer, carrying only the operation.
  if (!rel || user == 0) return Fail(ErrDavNotExist.Wrap(op));
  return davTarget{user, std::move(*rel)};
}

}  // namespace

std::optional<std::string> cleanDavName(std::string_view name) {
  // These characters are refused before any cleaning, so they never reach path::Clean or the
  // backend.
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string rooted;
  rooted.reserve(name.size() + 1);
  // Rooting the name first lets the lexical clean clamp ".." at the top: "../../etc/passwd"
  // becomes "/../../etc/passwd", then "/etc/passwd", then "etc/passwd".
  if (name.empty() || name.front() != '/') rooted.push_back('/');
  rooted.append(name);
  std::string clean = path::Clean(rooted);
  // Drops the leading slash, so "/" and ".." both end up as "", the user folder itself.
  return clean.substr(1);
}

std::string davParent(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  // A name without a slash lies directly in the user folder, so its parent is "".
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string davBase(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

bool davWithin(std::string_view rel, std::string_view anc) {
  if (anc.empty() || rel == anc) return true;
  // The character after the prefix must be '/', so "ab" is not within "a". An empty anc is the
  // whole user folder, which holds everything.
  return rel.size() > anc.size() && rel.starts_with(anc) && rel[anc.size()] == '/';
}

std::string davJoin(std::string_view rel, std::string_view child) {
  // Children of the user folder ("") take no leading slash.
  if (rel.empty()) return std::string(child);
  std::string out(rel);
  out += '/';
  out += child;
  return out;
}

// --- isolatedFS ------------------------------------------------------------

Result<davInfo> isolatedFS::Stat(const http::Context& c, std::string_view name) {
  auto t = target(c, name, "stat");
  if (!t) return Fail(t.error());
  auto info = store_.Stat(c.Ctx(), t->user, t->rel);
  if (!info) return Fail(davErr("stat", t->rel, info.error()));
  return infoFrom(*info);
}

Result<std::vector<davInfo>> isolatedFS::List(const http::Context& c, std::string_view name) {
  auto t = target(c, name, "readdir");
  if (!t) return Fail(t.error());
  // Listing would make a missing folder: it must be there first.
  auto self = Stat(c, t->rel);
  if (!self) return Fail(self.error());
  // Listing a file is reported as if the folder did not exist.
  if (!self->dir) return Fail(davErr("readdir", t->rel, storage::ErrNotFound));
  auto entries = store_.List(c.Ctx(), t->user, t->rel);
  if (!entries) return Fail(davErr("readdir", t->rel, entries.error()));
  std::vector<davInfo> out;
  out.reserve(entries->size());
  for (const storage::FileInfo& e : *entries) out.push_back(infoFrom(e));
  return out;
}

Result<storage::Object> isolatedFS::Open(const http::Context& c, std::string_view name) {
  auto t = target(c, name, "open");
  if (!t) return Fail(t.error());
  auto obj = store_.Get(c.Ctx(), t->user, t->rel);
  if (!obj) return Fail(davErr("open", t->rel, obj.error()));
  // The reported name is the last element of the cleaned request name, whatever the backend put
  // there.
  obj->Info.Name = davBase(t->rel);
  return obj;
}

Status isolatedFS::Write(const http::Context& c, std::string_view name, Reader& in, std::int64_t size) {
  auto t = target(c, name, "write");
  if (!t) return Fail(t.error());
  // The empty name is the user folder itself, which cannot be written as a file.
  if (t->rel.empty()) return Fail(ErrDavIsDir.Wrap("write /"));
  // For a top-level name such as "a.txt" the parent is "", so this also fails when the user folder
  // is missing.
  auto parent = Stat(c, davParent(t->rel));
  if (!parent) return Fail(parent.error());
  if (!parent->dir) return Fail(davErr("write", t->rel, storage::ErrNotFound));
  if (auto s = store_.Put(c.Ctx(), t->user, t->rel, in, size); !s) {
    return Fail(davErr("write", t->rel, s.error()));
  }
  return Ok();
}

Status isolatedFS::Mkdir(const http::Context& c, std::string_view name) {
  auto t = target(c, name, "mkdir");
  if (!t) return Fail(t.error());
  if (t->rel.empty()) return Fail(ErrDavExist.Wrap("mkdir /"));
  auto parent = Stat(c, davParent(t->rel));
  if (!parent) return Fail(parent.error());
  if (!parent->dir) return Fail(davErr("mkdir", t->rel, storage::ErrNotFound));
  // Only a clean not-exist lets creation go on. An existing name is ErrDavExist, and any other
  // Stat failure is passed on as it is.
  if (auto self = Stat(c, t->rel); self) {
    return Fail(ErrDavExist.Wrap("mkdir /" + t->rel));
  } else if (!self.error().Is(ErrDavNotExist)) {
    return Fail(self.error());
  }
  if (auto s = store_.Mkdir(c.Ctx(), t->user, t->rel); !s) {
    return Fail(davErr("mkdir", t->rel, s.error()));
  }
  return Ok();
}

Status isolatedFS::RemoveAll(const http::Context& c, std::string_view name) {
  auto t = target(c, name, "remove");
  if (!t) return Fail(t.error());
  // The user folder cannot be removed as a whole.
  if (t->rel.empty()) return Fail(ErrDavInvalid.Wrap("remove /"));
  if (auto s = store_.Delete(c.Ctx(), t->user, t->rel); !s) {
    return Fail(davErr("remove", t->rel, s.error()));
  }
  return Ok();
}

Result<std::uint64_t> isolatedFS::FreeBytes(const http::Context& c) {
  const std::int64_t user = userOf(c);
  if (user == 0) return Fail(ErrDavNotExist.Wrap("statfs"));
  auto free = store_.FreeBytes(c.Ctx(), user);
  // The free-space query is about the whole user folder, so the name in the message is empty.
  if (!free) return Fail(davErr("statfs", "", free.error()));
  return *free;
}

Result<std::int64_t> isolatedFS::TreeBytes(const http::Context& c) {
  // Walking a tree that is not there would make its folder.
  auto top = Stat(c, "");
  if (!top) {
    // A user without a folder yet holds 0 bytes, not an error.
    if (top.error().Is(ErrDavNotExist)) return std::int64_t{0};
    return Fail(top.error());
  }
  // Stat succeeded, so userOf cannot be 0 here.
  storage::Tree tree = store_.ListRecursive(c.Ctx(), userOf(c));
  if (!tree.Err) return Fail(davErr("readdir", "", tree.Err.error()));
  std::int64_t total = 0;
  for (const storage::Entry& e : tree.Entries) {
    // Folders and symbolic links add nothing, so a link's target is never counted.
    if (!e.Info.IsDir && !e.Info.IsLink) total += e.Info.Size;
  }
  return total;
}

}  // namespace orventa::webdav
