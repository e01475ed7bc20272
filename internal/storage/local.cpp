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

#include "internal/common/format.h"
#include "internal/common/path.h"

namespace orventa::storage {

namespace {

constexpr std::size_t kCopyBuffer = 1u << 20;
// Room left for the temporary suffix within the usual 255-byte name limit.
constexpr std::size_t kTempNamePrefixMax = 200;

// "open docs/a.txt: no such file or directory". Messages name the path as
// the user knows it, never the server's own folders.
Error sysError(std::string_view op, std::string_view rel, int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(Format("{} {}: {}", op, rel, text));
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

// Closes a descriptor when it goes out of scope.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  // Closes now; the close's errno, 0 on success.
  int reset() {
    if (fd_ < 0) return 0;
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::string relFor(const std::string& full, const std::string& base) {
  if (base.empty()) return full;
  if (full.size() > base.size() + 1 && full.compare(0, base.size(), base) == 0 && full[base.size()] == '/') {
    return full.substr(base.size() + 1);
  }
  return ".";
}

// Creates full and its missing parents (0755). base is the folder whose
// path messages leave out ("" to name full paths).
Status mkdirAll(const std::string& full, const std::string& base) {
  struct stat st {};
  if (::stat(full.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(sysError("mkdir", relFor(full, base), ENOTDIR));
  }
  const std::size_t slash = full.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = mkdirAll(full.substr(0, slash), base); !s) return s;
  }
  if (::mkdir(full.c_str(), 0755) != 0) {
    const int err = errno;
    if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(sysError("mkdir", relFor(full, base), err));
  }
  return Ok();
}

bool within(std::string_view p, std::string_view root) {
  if (p == root) return true;
  if (root == "/") return true;
  return p.size() > root.size() && p.substr(0, root.size()) == root && p[root.size()] == '/';
}

std::vector<std::string> splitRel(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) out.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Refuses a path on which a symbolic link leads out of uroot (or nowhere).
// Elements past the first missing one cannot be links and are not looked at.
Status checkLinks(const std::string& uroot, const std::string& rel, bool follow_last) {
  if (rel.empty()) return Ok();
  char buf[PATH_MAX];
  if (::realpath(uroot.c_str(), buf) == nullptr) {
    if (errno == ENOENT) return Ok();
    return Fail(sysError("lstat", ".", errno));
  }
  const std::string croot(buf);
  const std::vector<std::string> elems = splitRel(rel);
  std::string cur = uroot;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    cur += '/';
    cur += elems[i];
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Ok();
      return Fail(sysError("lstat", rel, errno));
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (i + 1 == elems.size() && !follow_last) return Ok();
    if (::realpath(cur.c_str(), buf) == nullptr || !within(buf, croot)) return Fail(ErrInvalidPath);
  }
  return Ok();
}

class LocalFile final : public File {
 public:
  LocalFile(int fd, std::string name, std::string rel) : fd_(fd), name_(std::move(name)), rel_(std::move(rel)) {}
  ~LocalFile() override { (void)Close(); }

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (fd_ < 0) return Fail(sysError("read", rel_, EBADF));
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return Fail(sysError("read", rel_, errno));
    }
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
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write", rel, errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return Ok();
}

// Copies in to fd until in ends; in-kernel when in is a local file.
Status copyInto(int fd, Reader& in, const std::string& rel) {
  if (const int src = in.LocalFd(); src >= 0) {
    for (;;) {
      const ssize_t n = ::copy_file_range(src, nullptr, fd, nullptr, kCopyBuffer * 16, 0);
      if (n == 0) return Ok();
      if (n > 0) continue;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
      return Fail(sysError("write", rel, errno));
    }
  }
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto got = in.Read(buf.data(), buf.size());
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

Result<std::unique_ptr<LocalStorage>> NewLocalStorage(const std::string& root) {
  if (auto s = mkdirAll(root, std::string()); !s) return Fail(s.error());
  return std::make_unique<LocalStorage>(root);
}

std::string LocalStorage::userRoot(std::int64_t user) const { return root_ + "/" + std::to_string(user); }

Result<LocalStorage::Resolved> LocalStorage::resolve(std::int64_t user, std::string_view p, bool follow_last) const {
  // The OS would end the name at a NUL byte, so the file touched would not be
  // the one asked for.
  if (p.find('\0') != std::string_view::npos) return Fail(ErrInvalidPath);
  std::string rel = CleanRooted(p).substr(1);
  const std::string uroot = userRoot(user);
  // Cleaning keeps every path inside; this is the last guard.
  const std::vector<std::string> elems = splitRel(rel);
  if (std::any_of(elems.begin(), elems.end(), [](const std::string& e) { return e == ".." || e == "."; })) {
    return Fail(ErrInvalidPath);
  }
  if (auto s = checkLinks(uroot, rel, follow_last); !s) return Fail(s.error());
  Resolved r;
  r.full = rel.empty() ? uroot : uroot + "/" + rel;
  r.rel = rel.empty() ? "." : rel;
  return r;
}

Status LocalStorage::Delete(const Context&, std::int64_t user, std::string_view p) {
  auto r = resolve(user, p, /*follow_last=*/false);
  if (!r) return Fail(r.error());
  std::error_code ec;
  std::filesystem::remove_all(r->full, ec);
  if (ec) return Fail(sysError("remove", r->rel, ec.value()));
  return Ok();
}

Result<bool> LocalStorage::Exists(const Context&, std::int64_t user, std::string_view p) {
  auto r = resolve(user, p);
  if (!r) return Fail(r.error());
  struct stat st {};
  if (::stat(r->full.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(sysError("stat", r->rel, errno));
}

Result<Object> LocalStorage::Get(const Context&, std::int64_t user, std::string_view p) {
  auto r = resolve(user, p);
  if (!r) return Fail(r.error());
  FdGuard fd(::open(r->full.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Fail(ErrNotFound);
    return Fail(sysError("open", r->rel, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(sysError("stat", r->rel, errno));
  Object obj;
  obj.Info = infoFromStat(r->rel == "." ? std::to_string(user) : path::Base(r->rel), st);
  obj.Stream = std::make_unique<LocalFile>(fd.release(), r->full, r->rel);
  return obj;
}

Result<std::vector<FileInfo>> LocalStorage::List(const Context&, std::int64_t user, std::string_view p) {
  auto r = resolve(user, p);
  if (!r) return Fail(r.error());
  if (auto s = mkdirAll(r->full, userRoot(user)); !s) return Fail(s.error());
  FdGuard dfd(::open(r->full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return Fail(sysError("open", r->rel, errno));
  DIR* dir = ::fdopendir(dfd.get());
  if (dir == nullptr) return Fail(sysError("open", r->rel, errno));
  const int dirfd = dfd.release();
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* de = ::readdir(dir)) {
    std::string_view n(de->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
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
    errno = 0;
    while (const dirent* de = ::readdir(dir)) {
      std::string_view n(de->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return Fail(sysError("readdir", rel, err));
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
  if (auto s = mkdirAll(uroot, uroot); !s) {
    tree.Err = s;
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
  return mkdirAll(r->full, userRoot(user));
}

Status LocalStorage::Put(const Context&, std::int64_t user, std::string_view p, Reader& in, std::int64_t) {
  auto r = resolve(user, p, /*follow_last=*/false);
  if (!r) return Fail(r.error());
  const std::string uroot = userRoot(user);
  if (r->full == uroot) return Fail(sysError("open", r->rel, EISDIR));
  const std::size_t slash = r->full.find_last_of('/');
  const std::string dir = r->full.substr(0, slash);
  const std::string name = r->full.substr(slash + 1);
  if (auto s = mkdirAll(dir, uroot); !s) return s;

  // Each write has a name of its own, so two writers of one path never mix
  // their bytes; the last rename wins.
  std::string tmp;
  FdGuard fd(-1);
  for (int attempt = 0; attempt < 8 && fd.get() < 0; ++attempt) {
    tmp = dir + "/" + TempNameFor(name);
    fd.adopt(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0 && errno != EEXIST) return Fail(sysError("open", r->rel, errno));
  }
  if (fd.get() < 0) return Fail(sysError("open", r->rel, EEXIST));

  auto fail = [&](Error e) -> Status {
    fd.reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto s = copyInto(fd.get(), in, r->rel); !s) return fail(s.error());
  if (::fsync(fd.get()) != 0) return fail(sysError("sync", r->rel, errno));
  if (const int err = fd.reset(); err != 0) return fail(sysError("close", r->rel, err));
  if (::rename(tmp.c_str(), r->full.c_str()) != 0) return fail(sysError("rename", r->rel, errno));
  // The new name itself must survive a crash as well.
  if (FdGuard dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd.get() >= 0) ::fsync(dfd.get());
  return Ok();
}

}  // namespace orventa::storage
