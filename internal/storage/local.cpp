#include "internal/storage/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/common/atomic_file.h"
#include "internal/common/format.h"
#include "internal/common/fs.h"
#include "internal/common/path.h"
#include "internal/storage/user_root.h"

namespace orventa::storage {

namespace {

constexpr std::size_t kCopyBuffer = 1u << 20;
// Room left for the temporary suffix within the usual 255-byte name limit.
constexpr std::size_t kTempNamePrefixMax = 200;

// "open docs/a.txt: no such file or directory". Messages name the path as
// the user knows it, never the server's own folders. A full disk and a
// refused lookup keep an identity callers can tell apart.
Error sysError(std::string_view op, std::string_view rel, int err) {
  if (IsConfinementError(err)) return ErrInvalidPath;
  if (err == ENOSPC || err == EDQUOT) return ErrNoSpace.Wrap(Format("{} {}", op, rel));
  return Error(Format("{} {}: {}", op, rel, fs::ErrnoText(err)));
}

std::int64_t mtimeNanos(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

FileInfo infoFromStat(std::string name, const struct stat& st) {
  FileInfo info;
  info.Name = std::move(name);
  info.Size = static_cast<std::int64_t>(st.st_size);
  info.ModTime = mtimeNanos(st);
  info.IsDir = S_ISDIR(st.st_mode);
  info.IsLink = S_ISLNK(st.st_mode);
  return info;
}

// The same with the creation time, where the file system keeps one.
int statWithBirth(int dirfd, const char* name, std::string base, FileInfo& out) {
  struct statx stx {};
  const int flags = (name[0] == '\0' ? AT_EMPTY_PATH : 0) | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
  if (::statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) return errno;
  out.Name = std::move(base);
  out.Size = static_cast<std::int64_t>(stx.stx_size);
  out.ModTime = static_cast<std::int64_t>(stx.stx_mtime.tv_sec) * 1'000'000'000 + stx.stx_mtime.tv_nsec;
  if ((stx.stx_mask & STATX_BTIME) != 0 && stx.stx_btime.tv_sec != 0) {
    out.BirthTime = static_cast<std::int64_t>(stx.stx_btime.tv_sec) * 1'000'000'000 + stx.stx_btime.tv_nsec;
  }
  out.IsDir = S_ISDIR(stx.stx_mode);
  out.IsLink = S_ISLNK(stx.stx_mode);
  return 0;
}

std::string relParent(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string relBase(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

class LocalFile final : public File {
 public:
  LocalFile(int fd, std::string name, std::string rel) : fd_(fd), name_(std::move(name)), rel_(std::move(rel)) {}
  ~LocalFile() override { (void)Close(); }

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t got = 0;
    if (const int err = fs::ReadFull(fd_, buf, n, got); err != 0) return Fail(sysError("read", rel_, err));
    return got;
  }
  int LocalFd() const override { return fd_; }
  Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    if (fd_ < 0) return Fail(sysError("seek", rel_, EBADF));
    const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (pos < 0) return Fail(sysError("seek", rel_, errno));
    return static_cast<std::int64_t>(pos);
  }
  bool CanSeek() const override { return true; }
  std::optional<std::string> LocalName() const override { return name_; }
  Status Close() override {
    if (fd_ < 0) return Ok();
    if (::close(std::exchange(fd_, -1)) != 0) return Fail(sysError("close", rel_, errno));
    return Ok();
  }

 private:
  int fd_;
  std::string name_;
  std::string rel_;
};

}  // namespace

std::string TempNameFor(std::string_view name) {
  unsigned char rnd[8];
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
    // The random source is only a tie-breaker here; O_EXCL keeps names apart.
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < sizeof rnd; ++i) rnd[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(name.substr(0, std::min(name.size(), kTempNamePrefixMax)));
  out += ".orventa-";
  for (unsigned char b : rnd) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  out += ".tmp";
  return out;
}

namespace {

Status writeAll(int fd, const char* p, std::size_t n, const std::string& rel) {
  if (const int err = fs::WriteAll(fd, p, n); err != 0) return Fail(sysError("write", rel, err));
  return Ok();
}

// Copies the rest of src to fd in the kernel (copy_file_range: a reflink
// where the file system shares extents); false when the kernel cannot here
// (another file system, a special file): the caller copies the rest itself,
// both offsets having moved on together. keepAlive, when set, is a folder
// whose time is touched at every step, so a long copy into it is not taken
// for a leftover.
Result<bool> copyInKernel(int src, int fd, const std::string& rel, int keepAlive = -1) {
  for (;;) {
    const ssize_t n = ::copy_file_range(src, nullptr, fd, nullptr, kCopyBuffer * 16, 0);
    if (n == 0) return true;
    if (n > 0) {
      if (keepAlive >= 0) ::futimens(keepAlive, nullptr);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
    return Fail(sysError("write", rel, errno));
  }
}

// Copies in to fd until in ends, in the kernel while in is a local file. A
// source made of several files (the chunks of an upload) moves on to its
// next file when read past the end of one, so a short read after each
// file's kernel copy finds either the next file or the end.
Status copyInto(int fd, Reader& in, const std::string& rel, int keepAlive = -1) {
  constexpr std::size_t kProbe = 64u << 10;
  std::vector<char> buf;
  bool inKernel = true;
  for (;;) {
    std::size_t want = kCopyBuffer;
    if (const int src = in.LocalFd(); src >= 0 && inKernel) {
      auto done = copyInKernel(src, fd, rel, keepAlive);
      if (!done) return Fail(done.error());
      inKernel = *done;
      if (inKernel) want = kProbe;
    }
    if (buf.size() < want) buf.resize(want);
    auto got = in.Read(buf.data(), want);
    if (!got) return Fail(got.error());
    if (*got == 0) return Ok();
    if (auto s = writeAll(fd, buf.data(), *got, rel); !s) return s;
    if (keepAlive >= 0) ::futimens(keepAlive, nullptr);
  }
}

}  // namespace

std::string CleanRooted(std::string_view p) {
  std::string s;
  s.reserve(p.size() + 1);
  s.push_back('/');
  for (char ch : p) s.push_back(ch == '\\' ? '/' : ch);
  return path::Clean(s);
}

bool IsTempName(std::string_view name) {
  constexpr std::string_view kMid = ".orventa-";
  constexpr std::string_view kEnd = ".tmp";
  constexpr std::size_t kHexLen = 16;
  const std::size_t tail = kMid.size() + kHexLen + kEnd.size();
  if (name.size() <= tail) return false;
  std::string_view t = name.substr(name.size() - tail);
  if (t.substr(0, kMid.size()) != kMid || t.substr(t.size() - kEnd.size()) != kEnd) return false;
  for (char ch : t.substr(kMid.size(), kHexLen)) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

bool IsReservedName(std::string_view rel) {
  if (rel == kUploadsDir) return true;
  const std::size_t slash = rel.rfind('/');
  return IsTempName(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

Result<std::unique_ptr<LocalStorage>> NewLocalStorage(const std::string& root) {
  if (auto s = fs::MkdirAll(root, 0755); !s) return Fail(s.error());
  return std::make_unique<LocalStorage>(root);
}

std::string LocalStorage::userRoot(std::int64_t user) const { return root_ + "/" + std::to_string(user); }

Result<LocalStorage::Resolved> LocalStorage::resolve(std::int64_t user, std::string_view p) const {
  // The OS would end the name at a NUL byte, so the file touched would not be
  // the one asked for.
  if (p.find('\0') != std::string_view::npos) return Fail(ErrInvalidPath);
  std::string rel = CleanRooted(p).substr(1);
  // Cleaning keeps every path inside; the kernel's lookup beneath the user
  // folder is the last guard (no "..", no symbolic link).
  const std::vector<std::string> elems = SplitRel(rel);
  if (std::any_of(elems.begin(), elems.end(), [](const std::string& e) { return e == ".." || e == "."; })) {
    return Fail(ErrInvalidPath);
  }
  Resolved r;
  const std::string uroot = userRoot(user);
  r.full = rel.empty() ? uroot : uroot + "/" + rel;
  r.rel = rel.empty() ? "." : rel;
  r.clean = std::move(rel);
  return r;
}

Result<UserRoot> LocalStorage::openRoot(std::int64_t user, bool create) const {
  const std::string uroot = userRoot(user);
  if (create) {
    // The error would name the server's folders: the user knows this one as ".".
    struct stat st {};
    if (::stat(uroot.c_str(), &st) != 0 && ::mkdir(uroot.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(sysError("mkdir", ".", errno));
    }
  }
  auto root = UserRoot::Open(uroot);
  if (!root) {
    if (root.error() == ENOENT && !create) return Fail(ErrNotFound);
    return Fail(sysError("open", ".", root.error()));
  }
  return std::move(*root);
}

Status LocalStorage::Delete(const Context&, std::int64_t user, std::string_view p) {
  auto r = resolve(user, p);
  if (!r) return Fail(r.error());
  if (r->clean.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(r->full, ec);
    if (ec) return Fail(sysError("remove", r->rel, ec.value()));
    return Ok();
  }
  auto root = openRoot(user, false);
  if (!root) return root.error().Is(ErrNotFound) ? Ok() : Status(Fail(root.error()));
  if (const int err = root->RemoveAll(r->clean); err != 0) return Fail(sysError("remove", r->rel, err));
  return Ok();
}

Result<bool> LocalStorage::Exists(const Context&, std::int64_t user, std::string_view p) {
  auto r = resolve(user, p);
  if (!r) return Fail(r.error());
  if (IsTempName(relBase(r->clean))) return false;
  auto root = openRoot(user, false);
  if (!root) {
    if (root.error().Is(ErrNotFound)) return false;
    return Fail(root.error());
  }
  auto fd = root->OpenAt(r->clean, O_PATH);
  if (fd) return true;
  if (fd.error() == ENOENT || fd.error() == ENOTDIR) return false;
  return Fail(sysError("stat", r->rel, fd.error()));
}

Result<FileInfo> LocalStorage::Stat(const Context&, std::int64_t user, std::string_view p) {
  auto r = resolve(user, p);
  if (!r) return Fail(r.error());
  if (IsTempName(relBase(r->clean))) return Fail(ErrNotFound);
  auto root = openRoot(user, false);
  if (!root) return Fail(root.error());
  auto fd = root->OpenAt(r->clean, O_PATH);
  if (!fd) {
    if (fd.error() == ENOENT || fd.error() == ENOTDIR) return Fail(ErrNotFound);
    return Fail(sysError("stat", r->rel, fd.error()));
  }
  FileInfo info;
  if (const int err = statWithBirth(fd->Get(), "", relBase(r->clean), info); err != 0) {
    return Fail(sysError("stat", r->rel, err));
  }
  return info;
}

Result<std::uint64_t> LocalStorage::FreeBytes(const Context&, std::int64_t user) {
  auto root = openRoot(user, false);
  if (!root) return Fail(root.error());
  struct statvfs vfs {};
  if (::fstatvfs(root->Fd(), &vfs) != 0) return Fail(sysError("statfs", ".", errno));
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

Result<Object> LocalStorage::Get(const Context&, std::int64_t user, std::string_view p) {
  auto r = resolve(user, p);
  if (!r) return Fail(r.error());
  // A write in flight (or one a crash cut short) is nobody's file yet.
  if (IsTempName(relBase(r->clean))) return Fail(ErrNotFound);
  auto root = openRoot(user, false);
  if (!root) return Fail(root.error());
  auto fd = root->OpenAt(r->clean, O_RDONLY);
  if (!fd) {
    if (fd.error() == ENOENT || fd.error() == ENOTDIR) return Fail(ErrNotFound);
    return Fail(sysError("open", r->rel, fd.error()));
  }
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return Fail(sysError("stat", r->rel, errno));
  Object obj;
  obj.Info = infoFromStat(r->rel == "." ? std::to_string(user) : path::Base(r->rel), st);
  obj.Stream = std::make_unique<LocalFile>(fd->Release(), r->full, r->rel);
  return obj;
}

Result<std::vector<FileInfo>> LocalStorage::List(const Context&, std::int64_t user, std::string_view p) {
  auto r = resolve(user, p);
  if (!r) return Fail(r.error());
  auto root = openRoot(user, true);
  if (!root) return Fail(root.error());
  auto dfd = root->MkdirAll(r->clean, 0755);
  if (!dfd) return Fail(sysError(dfd.error() == ENOTDIR ? "mkdir" : "open", r->rel, dfd.error()));
  DIR* dir = ::fdopendir(dfd->Get());
  if (dir == nullptr) return Fail(sysError("open", r->rel, errno));
  const int dirfd = dfd->Release();
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* de = ::readdir(dir)) {
    std::string_view n(de->d_name);
    // Temporary files of writes are never shown: a live one is not a file
    // yet, a crash-left one is removed at the next start.
    if (n != "." && n != ".." && !IsTempName(n)) names.emplace_back(n);
  }
  const int rerr = errno;
  std::vector<FileInfo> out;
  if (rerr == 0) {
    std::sort(names.begin(), names.end());
    out.reserve(names.size());
    for (auto& n : names) {
      FileInfo info;
      // Entries that vanished meanwhile are left out.
      if (statWithBirth(dirfd, n.c_str(), n, info) != 0) continue;
      out.push_back(std::move(info));
    }
  }
  ::closedir(dir);
  if (rerr != 0) return Fail(sysError("readdir", r->rel, rerr));
  return out;
}

namespace {

// Walks a user's tree by descriptors: each folder is opened relative to
// the one holding it without following links, so a folder swapped for a
// link while the walk runs leads nowhere outside the tree. One descriptor
// is open per level of depth.
struct Walker {
  const Context& ctx;
  Tree& tree;

  Status walk(int dirfd, const std::string& rel) {
    std::vector<std::string> names;
    if (const int err = fs::ReadDirNames(dirfd, names); err != 0) {
      return Fail(sysError("readdir", rel.empty() ? "." : rel, err));
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (auto s = ctx.Err(); !s) return s;
      const std::string childRel = rel.empty() ? n : rel + "/" + n;
      struct stat st {};
      if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since the folder was read (a write's temporary file renamed
        // into place, a file deleted): not an error of the walk.
        if (errno == ENOENT) continue;
        return Fail(sysError("lstat", childRel, errno));
      }
      if (S_ISDIR(st.st_mode)) {
        if (childRel == kUploadsDir) continue;
        // A copy being staged (or what a kill left of one): listed for
        // whoever sweeps up leftovers, never walked.
        if (IsTempName(n)) {
          tree.Entries.push_back(Entry{childRel, infoFromStat(n, st)});
          continue;
        }
        tree.Folders.push_back(Entry{childRel, infoFromStat(n, st)});
        fs::UniqueFd child(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.Valid()) {
          // Removed, or replaced by a file or a link, since it was looked at.
          if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
          return Fail(sysError("open", childRel, errno));
        }
        if (auto s = walk(child.Get(), childRel); !s) return s;
        continue;
      }
      tree.Entries.push_back(Entry{childRel, infoFromStat(n, st)});
    }
    return Ok();
  }
};

}  // namespace

Tree LocalStorage::ListRecursive(const Context& ctx, std::int64_t user) {
  Tree tree;
  auto root = openRoot(user, true);
  if (!root) {
    tree.Err = Fail(root.error());
    return tree;
  }
  if (auto s = ctx.Err(); !s) {
    tree.Err = s;
    return tree;
  }
  fs::UniqueFd top(::openat(root->Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.Valid()) {
    tree.Err = Fail(sysError("open", ".", errno));
    return tree;
  }
  Walker w{ctx, tree};
  tree.Err = w.walk(top.Get(), "");
  return tree;
}

Status LocalStorage::Mkdir(const Context&, std::int64_t user, std::string_view p) {
  auto r = resolve(user, p);
  if (!r) return Fail(r.error());
  auto root = openRoot(user, true);
  if (!root) return Fail(root.error());
  if (auto dfd = root->MkdirAll(r->clean, 0755); !dfd) return Fail(sysError("mkdir", r->rel, dfd.error()));
  return Ok();
}

Status LocalStorage::Put(const Context&, std::int64_t user, std::string_view p, Reader& in, std::int64_t) {
  return put(user, p, in, true);
}

Status LocalStorage::PutUnsynced(const Context&, std::int64_t user, std::string_view p, Reader& in, std::int64_t) {
  return put(user, p, in, false);
}

Status LocalStorage::put(std::int64_t user, std::string_view p, Reader& in, bool flush) {
  auto r = resolve(user, p);
  if (!r) return Fail(r.error());
  if (r->clean.empty()) return Fail(sysError("open", r->rel, EISDIR));
  auto root = openRoot(user, true);
  if (!root) return Fail(root.error());
  const std::string parentRel = relParent(r->clean);
  const std::string name = relBase(r->clean);
  auto dir = root->MkdirAll(parentRel, 0755);
  if (!dir) return Fail(sysError("mkdir", parentRel.empty() ? "." : parentRel, dir.error()));

  // Each write has a name of its own, so two writers of one path never mix
  // their bytes; the last rename wins.
  auto file = fs::AtomicFile::Create(dir->Get(), [&] { return TempNameFor(name); });
  if (!file) return Fail(sysError("open", r->rel, file.error().errnum));
  if (auto s = copyInto(file->Fd(), in, r->rel); !s) return s;
  if (auto s = file->Commit(name, flush); !s) return Fail(sysError(s.error().op, r->rel, s.error().errnum));
  return Ok();
}

Status LocalStorage::RemoveStaleTemps(const Context&, std::int64_t user, std::string_view p, std::int64_t before) {
  auto r = resolve(user, p);
  if (!r) return Fail(r.error());
  auto root = openRoot(user, false);
  if (!root) return root.error().Is(ErrNotFound) ? Ok() : Status(Fail(root.error()));
  auto dfd = root->OpenAt(r->clean, O_RDONLY | O_DIRECTORY);
  if (!dfd) {
    if (dfd.error() == ENOENT || dfd.error() == ENOTDIR) return Ok();
    return Fail(sysError("open", r->rel, dfd.error()));
  }
  const int dirfd = dfd->Get();
  DIR* dir = ::fdopendir(dfd->Release());
  if (dir == nullptr) return Fail(sysError("open", r->rel, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* de = ::readdir(dir)) {
    if (IsTempName(de->d_name)) names.emplace_back(de->d_name);
  }
  const int rerr = errno;
  for (const std::string& n : names) {
    struct stat st {};
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && mtimeNanos(st) < before) ::unlinkat(dirfd, n.c_str(), 0);
  }
  ::closedir(dir);
  if (rerr != 0) return Fail(sysError("readdir", r->rel, rerr));
  return Ok();
}

// --- Move and Copy -----------------------------------------------------------

namespace {

// The bytes of an open local file, for copyInto.
class fdReader final : public Reader {
 public:
  fdReader(int fd, const std::string& rel) : fd_(fd), rel_(rel) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return Fail(sysError("read", rel_, errno));
    }
  }
  int LocalFd() const override { return fd_; }

 private:
  int fd_;
  const std::string& rel_;
};

// rename(2) that never replaces: 0 or the errno (EEXIST when to is taken).
// Where the file system has no such flag, a look first stands in for it.
int renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st {};
  if (::fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0) return errno;
  return 0;
}

// Puts from (in fromDir) in the place of to (in toDir), which exists and is
// a folder or meets a folder: the old one is renamed aside to a temporary
// name first, and back when the second rename fails, so the place is never
// lost. The old one is removed afterwards; what a kill leaves of it has
// the temporary name form and is swept up as a leftover.
int replaceAside(int fromDir, const std::string& from, int toDir, const std::string& to) {
  std::string aside;
  int err = EEXIST;
  for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
    aside = TempNameFor(to);
    err = renameNoReplace(toDir, to, toDir, aside);
  }
  if (err != 0) return err;
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0) {
    err = errno;
    ::renameat(toDir, aside.c_str(), toDir, to.c_str());
    return err;
  }
  (void)RemoveTreeAt(toDir, aside);
  return 0;
}

bool within(std::string_view rel, std::string_view anc) {
  return rel == anc || (rel.size() > anc.size() && rel.starts_with(anc) && rel[anc.size()] == '/');
}

// Copies the regular file name in srcDir to a new file name in dstDir,
// flushed, with the source's times; removed again on failure. keepAlive as
// for copyInKernel (-1: the file's own writes keep it young).
Status copyRegular(int srcDir, const std::string& name, int dstDir, const std::string& dstName,
                   const std::string& rel, int keepAlive) {
  fs::UniqueFd in(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.Valid()) return Fail(sysError("open", rel, errno));
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) return Fail(sysError("stat", rel, errno));
  fs::UniqueFd out(::openat(dstDir, dstName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.Valid()) return Fail(sysError("open", rel, errno));
  auto fail = [&](Error e) -> Status {
    out.Reset();
    ::unlinkat(dstDir, dstName.c_str(), 0);
    return Fail(std::move(e));
  };
  fdReader src(in.Get(), rel);
  if (auto s = copyInto(out.Get(), src, rel, keepAlive); !s) return fail(s.error());
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.Get(), times) != 0) return fail(sysError("copy", rel, errno));
  if (::fsync(out.Get()) != 0) return fail(sysError("sync", rel, errno));
  if (const int err = out.Reset(); err != 0) return fail(sysError("close", rel, err));
  return Ok();
}

// Copies the contents of the folder srcDir into the empty folder dstDir,
// one folder open at a time on each side.
Status copyFolder(const Context& ctx, int srcDir, int dstDir, const std::string& rel, int keepAlive) {
  std::vector<std::string> names;
  if (const int err = fs::ReadDirNames(srcDir, names); err != 0) return Fail(sysError("readdir", rel, err));
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (auto s = ctx.Err(); !s) return s;
    if (IsTempName(n)) continue;  // a write in flight is nobody's file yet
    const std::string childRel = rel + "/" + n;
    struct stat st {};
    if (::fstatat(srcDir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return Fail(sysError("stat", childRel, errno));
    }
    if (S_ISREG(st.st_mode)) {
      if (auto s = copyRegular(srcDir, n, dstDir, n, childRel, keepAlive); !s) return s;
    } else if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(dstDir, n.c_str(), 0755) != 0) return Fail(sysError("mkdir", childRel, errno));
      fs::UniqueFd from(::openat(srcDir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!from.Valid()) {
        if (errno == ENOENT) continue;
        return Fail(sysError("open", childRel, errno));
      }
      fs::UniqueFd to(::openat(dstDir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!to.Valid()) return Fail(sysError("open", childRel, errno));
      if (auto s = copyFolder(ctx, from.Get(), to.Get(), childRel, keepAlive); !s) return s;
      ::fsync(to.Get());
    }
    // Links and special files are not copied: nothing here makes them.
    ::futimens(keepAlive, nullptr);
  }
  return Ok();
}

}  // namespace

struct LocalStorage::Transfer {
  explicit Transfer(UserRoot r) : root(std::move(r)) {}
  UserRoot root;
  fs::UniqueFd fromDir, toDir;  // the folders holding both ends
  std::string fromName, toName;
  std::string fromRel, toRel;   // cleaned, for messages and lookups
  struct stat fromStat {};
};

Result<LocalStorage::Transfer> LocalStorage::prepareTransfer(std::int64_t user, std::string_view from,
                                                              std::string_view to, bool overwrite,
                                                              std::string_view op) const {
  auto a = resolve(user, from);
  if (!a) return Fail(a.error());
  auto b = resolve(user, to);
  if (!b) return Fail(b.error());
  if (a->clean.empty() || b->clean.empty()) return Fail(ErrInvalidPath);
  const std::string what = Format("{} {} to {}", op, a->rel, b->rel);
  // Temporary names are nobody's files, and none may be made.
  if (IsTempName(relBase(a->clean))) return Fail(ErrNotFound.Wrap(what));
  if (IsTempName(relBase(b->clean))) return Fail(ErrInvalidPath);

  auto root = openRoot(user, false);
  if (!root) return Fail(root.error().Is(ErrNotFound) ? ErrNotFound.Wrap(what) : root.error());
  auto fromDir = root->OpenAt(relParent(a->clean), O_RDONLY | O_DIRECTORY);
  if (!fromDir) {
    if (fromDir.error() == ENOENT || fromDir.error() == ENOTDIR) return Fail(ErrNotFound.Wrap(what));
    return Fail(sysError(op, a->rel, fromDir.error()));
  }
  Transfer t(std::move(*root));
  t.fromName = relBase(a->clean);
  t.toName = relBase(b->clean);
  t.fromRel = a->clean;
  t.toRel = b->clean;
  if (::fstatat(fromDir->Get(), t.fromName.c_str(), &t.fromStat, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Fail(ErrNotFound.Wrap(what));
    return Fail(sysError(op, a->rel, errno));
  }
  if (S_ISLNK(t.fromStat.st_mode)) return Fail(ErrInvalidPath);
  t.fromDir = std::move(*fromDir);

  // Decided on the names alone: without links, a path lies inside another
  // exactly when its text does.
  if (within(a->clean, b->clean)) return Fail((overwrite ? ErrHoldsSource : ErrExists).Wrap(what));
  if (S_ISDIR(t.fromStat.st_mode) && within(b->clean, a->clean)) return Fail(ErrIntoItself.Wrap(what));

  auto toDir = t.root.OpenAt(relParent(b->clean), O_RDONLY | O_DIRECTORY);
  if (!toDir) {
    if (toDir.error() == ENOENT || toDir.error() == ENOTDIR) return Fail(ErrNoParent.Wrap(what));
    return Fail(sysError(op, b->rel, toDir.error()));
  }
  t.toDir = std::move(*toDir);
  struct stat st {};
  if (::fstatat(t.toDir.Get(), t.toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Fail(ErrInvalidPath);
    if (!overwrite) return Fail(ErrExists.Wrap(what));
  } else if (errno != ENOENT) {
    return Fail(sysError(op, b->rel, errno));
  }
  return t;
}

namespace {

// Puts the entry from (in fromDir) at to (in toDir) by rename, as Move and
// Copy place their result: never over an existing entry unless overwrite;
// a file replaces a file in one step, anything else goes through
// replaceAside. 0 or the errno.
int place(int fromDir, const std::string& from, int toDir, const std::string& to, bool overwrite,
          bool fromIsDir) {
  if (!overwrite) return renameNoReplace(fromDir, from, toDir, to);
  struct stat st {};
  const bool exists = ::fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists) {
    const int err = renameNoReplace(fromDir, from, toDir, to);
    if (err != EEXIST) return err;
  } else if (!fromIsDir && !S_ISDIR(st.st_mode)) {
    return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0 ? 0 : errno;
  }
  return replaceAside(fromDir, from, toDir, to);
}

}  // namespace

Status LocalStorage::Move(const Context&, std::int64_t user, std::string_view from, std::string_view to,
                          bool overwrite) {
  auto t = prepareTransfer(user, from, to, overwrite, "move");
  if (!t) return Fail(t.error());
  const int err = place(t->fromDir.Get(), t->fromName, t->toDir.Get(), t->toName, overwrite,
                        S_ISDIR(t->fromStat.st_mode));
  if (err == EEXIST) return Fail(ErrExists.Wrap(Format("move {} to {}", t->fromRel, t->toRel)));
  if (err == ENOENT) return Fail(ErrNotFound.Wrap(Format("move {} to {}", t->fromRel, t->toRel)));
  if (err != 0) return Fail(sysError("move", t->fromRel, err));
  // Both names must survive a crash.
  ::fsync(t->toDir.Get());
  ::fsync(t->fromDir.Get());
  return Ok();
}

Status LocalStorage::Copy(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to,
                          bool overwrite) {
  auto t = prepareTransfer(user, from, to, overwrite, "copy");
  if (!t) return Fail(t.error());
  const bool isDir = S_ISDIR(t->fromStat.st_mode);
  if (!isDir && !S_ISREG(t->fromStat.st_mode)) return Fail(sysError("copy", t->fromRel, EINVAL));
  const int dir = t->toDir.Get();

  // The copy is made under a temporary name beside the target (64 random
  // bits: O_EXCL and mkdir refuse the rare clash) and renamed into place
  // whole: a failure or a kill never leaves half a copy at to.
  const std::string stage = TempNameFor(t->toName);
  Status made = Ok();
  if (!isDir) {
    made = copyRegular(t->fromDir.Get(), t->fromName, dir, stage, t->toRel, -1);
  } else if (::mkdirat(dir, stage.c_str(), 0755) != 0) {
    return Fail(sysError("copy", t->toRel, errno));
  } else {
    fs::UniqueFd src(::openat(t->fromDir.Get(), t->fromName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int srcErr = errno;
    fs::UniqueFd dst(::openat(dir, stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!src.Valid()) {
      made = Fail(sysError("copy", t->fromRel, srcErr));
    } else if (!dst.Valid()) {
      made = Fail(sysError("copy", t->toRel, errno));
    } else {
      made = copyFolder(ctx, src.Get(), dst.Get(), t->toRel, dst.Get());
      if (made) ::fsync(dst.Get());
    }
  }
  if (!made) {
    // A file cleans up after itself; a folder was made here.
    if (isDir) (void)RemoveTreeAt(dir, stage);
    return made;
  }
  const int err = place(dir, stage, dir, t->toName, overwrite, isDir);
  if (err != 0) {
    (void)RemoveTreeAt(dir, stage);
    if (err == EEXIST) return Fail(ErrExists.Wrap(Format("copy {} to {}", t->fromRel, t->toRel)));
    return Fail(sysError("copy", t->toRel, err));
  }
  ::fsync(dir);
  return Ok();
}

}  // namespace orventa::storage
