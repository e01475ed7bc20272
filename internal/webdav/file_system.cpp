#include "internal/webdav/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "internal/common/fs.h"
#include "internal/common/path.h"
#include "internal/storage/user_root.h"

namespace orventa::webdav {

namespace {

// "open /a/b: file does not exist": the name as the user sees it, never the
// server's own folders.
Error sysErr(std::string_view op, std::string_view rel, int err) {
  std::string prefix(op);
  prefix += " /";
  prefix += rel;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrDavNotExist.Wrap(prefix);
    case EEXIST:
      return ErrDavExist.Wrap(prefix);
    case ENOTEMPTY:
      return ErrDavNotEmpty.Wrap(prefix);
    case EISDIR:
      return ErrDavIsDir.Wrap(prefix);
    case EINVAL:
      return ErrDavInvalid.Wrap(prefix);
    case EACCES:
    case EPERM:
    case EXDEV:  // a link leading out of the user folder
    case ELOOP:
      return ErrDavPermission.Wrap(prefix);
    case ENOSPC:
    case EDQUOT:
      return ErrDavNoSpace.Wrap(prefix);
    default:
      break;
  }
  std::string text = std::generic_category().message(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(prefix + ": " + text);
}

// Opens rel below dirfd, resolved by the kernel so that nothing on the way
// (a "..", a symbolic link, a mount) leaves dirfd; -1 with errno set.
int openBeneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  auto fd = storage::OpenBeneath(dirfd, rel, flags, mode);
  if (!fd) {
    errno = fd.error();
    return -1;
  }
  return fd->Release();
}

davInfo infoFrom(std::string name, const struct statx& st) {
  davInfo info;
  info.name = std::move(name);
  info.size = static_cast<std::int64_t>(st.stx_size);
  info.modNanos = static_cast<std::int64_t>(st.stx_mtime.tv_sec) * 1'000'000'000 + st.stx_mtime.tv_nsec;
  if ((st.stx_mask & STATX_BTIME) != 0 && st.stx_btime.tv_sec != 0) {
    info.bornNanos = static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1'000'000'000 + st.stx_btime.tv_nsec;
  } else {
    info.bornNanos = info.modNanos;
  }
  info.dir = S_ISDIR(st.stx_mode);
  info.link = S_ISLNK(st.stx_mode);
  return info;
}

// Information of name below dirfd ("" for dirfd itself), links not followed.
int statAt(int dirfd, const char* name, struct statx& st) {
  const int flags = (name[0] == '\0' ? AT_EMPTY_PATH : 0) | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
  return ::statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &st);
}

// Names in the folder open at fd, without "." and "..".
Result<std::vector<std::string>> readNames(int fd, std::string_view rel) {
  std::vector<std::string> names;
  if (const int err = fs::ReadDirNames(fd, names); err != 0) return Fail(sysErr("readdir", rel, err));
  return names;
}

// Removes name below dirfd with everything in it; links are removed, never
// followed.
Status removeEntry(int dirfd, const std::string& name, const std::string& rel) {
  if (const int err = storage::RemoveTreeAt(dirfd, name); err != 0) return Fail(sysErr("remove", rel, err));
  return Ok();
}

Result<std::int64_t> treeBytes(int dirfd, const std::string& rel) {
  auto names = readNames(dirfd, rel);
  if (!names) return Fail(names.error());
  std::int64_t total = 0;
  for (const std::string& n : *names) {
    struct statx st {};
    if (statAt(dirfd, n.c_str(), st) != 0) continue;  // gone meanwhile
    if (S_ISREG(st.stx_mode)) {
      total += static_cast<std::int64_t>(st.stx_size);
    } else if (S_ISDIR(st.stx_mode)) {
      fs::UniqueFd sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.Get() < 0) continue;
      auto more = treeBytes(sub.Get(), davJoin(rel, n));
      if (!more) return more;
      total += *more;
    }
  }
  return total;
}

}  // namespace

Error davSysError(std::string_view op, std::string_view rel, int err) { return sysErr(op, rel, err); }

std::optional<std::string> cleanDavName(std::string_view name) {
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string rooted;
  rooted.reserve(name.size() + 1);
  if (name.empty() || name.front() != '/') rooted.push_back('/');
  rooted.append(name);
  std::string clean = path::Clean(rooted);
  return clean.substr(1);
}

std::string davParent(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string davBase(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

bool davWithin(std::string_view rel, std::string_view anc) {
  if (anc.empty() || rel == anc) return true;
  return rel.size() > anc.size() && rel.starts_with(anc) && rel[anc.size()] == '/';
}

std::string davJoin(std::string_view rel, std::string_view child) {
  if (rel.empty()) return std::string(child);
  std::string out(rel);
  out += '/';
  out += child;
  return out;
}

// --- davFile ---------------------------------------------------------------

Result<std::size_t> davFile::Read(char* buf, std::size_t n) {
  std::size_t got = 0;
  if (const int err = fs::ReadFull(fd_.Get(), buf, n, got); err != 0) return Fail(sysErr("read", name_, err));
  return got;
}

Status davFile::WriteAll(const char* buf, std::size_t n) {
  if (const int err = fs::WriteAll(fd_.Get(), buf, n); err != 0) return Fail(sysErr("write", name_, err));
  return Ok();
}

Result<std::int64_t> davFile::Seek(std::int64_t offset, int whence) {
  const off_t pos = ::lseek(fd_.Get(), static_cast<off_t>(offset), whence);
  if (pos < 0) return Fail(sysErr("seek", name_, errno));
  return static_cast<std::int64_t>(pos);
}

Result<davInfo> davFile::Stat() const {
  struct statx st {};
  if (statAt(fd_.Get(), "", st) != 0) return Fail(sysErr("stat", name_, errno));
  return infoFrom(davBase(name_), st);
}

Result<std::vector<davInfo>> davFile::Readdir() {
  auto names = readNames(fd_.Get(), name_);
  if (!names) return Fail(names.error());
  std::sort(names->begin(), names->end());
  std::vector<davInfo> out;
  out.reserve(names->size());
  for (std::string& n : *names) {
    struct statx st {};
    if (statAt(fd_.Get(), n.c_str(), st) != 0) continue;
    out.push_back(infoFrom(std::move(n), st));
  }
  return out;
}

Status davFile::Sync() {
  if (::fsync(fd_.Get()) != 0) return Fail(sysErr("sync", name_, errno));
  return Ok();
}

Status davFile::Close() {
  if (const int err = fd_.Reset(); err != 0) return Fail(sysErr("close", name_, err));
  return Ok();
}

// --- isolatedFS ------------------------------------------------------------

std::string isolatedFS::userDir(const http::Context& c) const {
  const auto* id = c.GetAs<std::int64_t>(kDavUserKey);
  // Without an authenticated user there is no folder to see: a name that
  // cannot exist below the root.
  if (id == nullptr || *id <= 0) return root_ + "/.no-user";
  return root_ + "/" + std::to_string(*id);
}

namespace {

// The user folder, opened for lookups below it.
Result<int> openUserDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(sysErr("open", "", errno));
  return fd;
}

// The folder holding rel's last element, opened for *at calls.
Result<int> openParent(int rootfd, const std::string& rel) {
  const std::string parent = davParent(rel);
  const int fd = openBeneath(rootfd, parent, O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return Fail(sysErr("open", parent, errno));
  return fd;
}

}  // namespace

Status isolatedFS::Mkdir(const http::Context& c, std::string_view name, mode_t perm) {
  auto rel = cleanDavName(name);
  if (!rel) return Fail(ErrDavNotExist.Wrap("mkdir"));
  auto root = openUserDir(userDir(c));
  if (!root) return Fail(root.error());
  fs::UniqueFd rootfd(*root);
  if (rel->empty()) return Fail(sysErr("mkdir", *rel, EEXIST));
  auto parent = openParent(rootfd.Get(), *rel);
  if (!parent) return Fail(parent.error());
  fs::UniqueFd pfd(*parent);
  if (::mkdirat(pfd.Get(), davBase(*rel).c_str(), perm) != 0) return Fail(sysErr("mkdir", *rel, errno));
  return Ok();
}

Result<davFile> isolatedFS::OpenFile(const http::Context& c, std::string_view name, int flags, mode_t perm) {
  auto rel = cleanDavName(name);
  if (!rel) return Fail(ErrDavNotExist.Wrap("open"));
  auto root = openUserDir(userDir(c));
  if (!root) return Fail(root.error());
  fs::UniqueFd rootfd(*root);
  const int fd = openBeneath(rootfd.Get(), *rel, flags, perm);
  if (fd < 0) return Fail(sysErr("open", *rel, errno));
  return davFile(fd, *rel);
}

Status isolatedFS::RemoveAll(const http::Context& c, std::string_view name) {
  auto rel = cleanDavName(name);
  if (!rel) return Fail(ErrDavNotExist.Wrap("remove"));
  if (rel->empty()) return Fail(sysErr("remove", *rel, EINVAL));
  auto root = openUserDir(userDir(c));
  if (!root) return Fail(root.error());
  fs::UniqueFd rootfd(*root);
  auto parent = openParent(rootfd.Get(), *rel);
  if (!parent) {
    if (parent.error().Is(ErrDavNotExist)) return Ok();
    return Fail(parent.error());
  }
  fs::UniqueFd pfd(*parent);
  return removeEntry(pfd.Get(), davBase(*rel), *rel);
}

Status isolatedFS::Rename(const http::Context& c, std::string_view oldName, std::string_view newName) {
  auto from = cleanDavName(oldName);
  auto to = cleanDavName(newName);
  if (!from || !to) return Fail(ErrDavNotExist.Wrap("rename"));
  if (from->empty() || to->empty()) return Fail(sysErr("rename", from->empty() ? *from : *to, EINVAL));
  auto root = openUserDir(userDir(c));
  if (!root) return Fail(root.error());
  fs::UniqueFd rootfd(*root);
  auto fromParent = openParent(rootfd.Get(), *from);
  if (!fromParent) return Fail(fromParent.error());
  fs::UniqueFd fpfd(*fromParent);
  auto toParent = openParent(rootfd.Get(), *to);
  if (!toParent) return Fail(toParent.error());
  fs::UniqueFd tpfd(*toParent);
  if (::renameat(fpfd.Get(), davBase(*from).c_str(), tpfd.Get(), davBase(*to).c_str()) != 0) {
    return Fail(sysErr("rename", *from, errno));
  }
  return Ok();
}

Result<davInfo> isolatedFS::Stat(const http::Context& c, std::string_view name) {
  auto rel = cleanDavName(name);
  if (!rel) return Fail(ErrDavNotExist.Wrap("stat"));
  auto root = openUserDir(userDir(c));
  if (!root) return Fail(root.error());
  fs::UniqueFd rootfd(*root);
  fs::UniqueFd fd(openBeneath(rootfd.Get(), *rel, O_PATH, 0));
  if (fd.Get() < 0) return Fail(sysErr("stat", *rel, errno));
  struct statx st {};
  if (statAt(fd.Get(), "", st) != 0) return Fail(sysErr("stat", *rel, errno));
  return infoFrom(davBase(*rel), st);
}

Result<std::uint64_t> isolatedFS::FreeBytes(const http::Context& c) {
  auto root = openUserDir(userDir(c));
  if (!root) return Fail(root.error());
  fs::UniqueFd rootfd(*root);
  struct statvfs vfs {};
  if (::fstatvfs(rootfd.Get(), &vfs) != 0) return Fail(sysErr("statfs", "", errno));
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

Result<std::int64_t> isolatedFS::TreeBytes(const http::Context& c) {
  fs::UniqueFd dir(::open(userDir(c).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) {
    if (errno == ENOENT) return std::int64_t{0};
    return Fail(sysErr("open", "", errno));
  }
  return treeBytes(dir.Get(), "");
}

}  // namespace orventa::webdav
