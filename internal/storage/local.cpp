#include "internal/storage/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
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
  return info;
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

// Copies in to fd until in ends. A local file goes in the kernel
// (copy_file_range: a reflink where the file system shares extents), with
// read and write where it cannot (another file system, a special file). A
// source made of several files (the chunks of an upload) moves on to its
// next file when read past the end of one, so a short read after each
// file's kernel copy finds either the next file or the end.
Status copyInto(int fd, Reader& in, const std::string& rel) {
  constexpr std::size_t kProbe = 64u << 10;
  std::vector<char> buf;
  bool inKernel = true;
  for (;;) {
    std::size_t want = kCopyBuffer;
    if (const int src = in.LocalFd(); src >= 0 && inKernel) {
      for (;;) {
        const ssize_t n = ::copy_file_range(src, nullptr, fd, nullptr, kCopyBuffer * 16, 0);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
          inKernel = false;
          break;
        }
        return Fail(sysError("write", rel, errno));
      }
      if (inKernel) want = kProbe;
    }
    if (buf.size() < want) buf.resize(want);
    auto got = in.Read(buf.data(), want);
    if (!got) return Fail(got.error());
    if (*got == 0) return Ok();
    if (auto s = writeAll(fd, buf.data(), *got, rel); !s) return s;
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
      struct stat st {};
      // Entries that vanished meanwhile are left out.
      if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      out.push_back(infoFromStat(std::move(n), st));
    }
  }
  ::closedir(dir);
  if (rerr != 0) return Fail(sysError("readdir", r->rel, rerr));
  return out;
}

namespace {

struct Walker {
  const Context& ctx;
  Tree& tree;
  bool vanished = false;  // the last folder read was gone

  // Names of the folder, sorted; only one folder is open at a time.
  Result<std::vector<std::string>> readNames(const std::string& full, const std::string& rel) {
    DIR* dir = ::opendir(full.c_str());
    vanished = dir == nullptr && errno == ENOENT;
    if (dir == nullptr) return Fail(sysError("open", rel, errno));
    std::vector<std::string> names;
    if (const int err = fs::ReadDirNames(dir, names); err != 0) return Fail(sysError("readdir", rel, err));
    std::sort(names.begin(), names.end());
    return names;
  }

  Status walk(const std::string& full, const std::string& rel, bool mayVanish = false) {
    auto names = readNames(full, rel.empty() ? "." : rel);
    if (!names) {
      if (mayVanish && vanished) return Ok();
      return Fail(names.error());
    }
    for (const auto& n : *names) {
      if (auto s = ctx.Err(); !s) return s;
      const std::string childFull = full + "/" + n;
      const std::string childRel = rel.empty() ? n : rel + "/" + n;
      struct stat st {};
      if (::lstat(childFull.c_str(), &st) != 0) {
        // Gone since the folder was read (a write's temporary file renamed
        // into place, a file deleted): not an error of the walk.
        if (errno == ENOENT) continue;
        return Fail(sysError("lstat", childRel, errno));
      }
      if (S_ISDIR(st.st_mode)) {
        if (childRel == kUploadsDir) continue;
        if (auto s = walk(childFull, childRel, true); !s) return s;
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
  const std::string uroot = userRoot(user);
  if (auto root = openRoot(user, true); !root) {
    tree.Err = Fail(root.error());
    return tree;
  }
  if (auto s = ctx.Err(); !s) {
    tree.Err = s;
    return tree;
  }
  Walker w{ctx, tree};
  tree.Err = w.walk(uroot, "");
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

}  // namespace orventa::storage
