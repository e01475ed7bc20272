#include "internal/storage/s3_storage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <utility>

#include "internal/common/format.h"
#include "internal/common/fs.h"
#include "internal/common/memory_reader.h"
#include "internal/common/path.h"
#include "internal/storage/local.h"

namespace orventa::storage {

namespace {

constexpr std::size_t kReadStep = 1u << 20;

std::string relBase(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

std::string relParent(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string shown(const std::string& rel) { return rel.empty() ? "." : rel; }

// Fills data (capacity bytes) from in, setting size to the bytes read;
// whether in ended.
Result<bool> fill(Reader& in, char* data, std::size_t capacity, std::size_t& size) {
  size = 0;
  while (size < capacity) {
    auto got = in.Read(data + size, std::min(capacity - size, kReadStep));
    if (!got) return Fail(got.error());
    if (*got == 0) return true;
    size += *got;
  }
  return false;
}

// A stored file read through ranged GETs: a GET starts at the first read
// after an open or a seek and runs to the end of the object or the next
// seek.
class S3File final : public File {
 public:
  S3File(s3::Client& client, std::string key, std::int64_t size)
      : client_(client), key_(std::move(key)), size_(size) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (closed_) return Fail("read of a closed file");
    if (pos_ >= size_ || n == 0) return 0;
    if (!body_) {
      auto r = client_.Open(Context::Background(), key_, pos_, -1);
      if (!r) return Fail(r.error());
      body_ = std::move(*r);
    }
    auto got = body_->Read(buf, n);
    if (!got) {
      body_.reset();
      return Fail(got.error());
    }
    pos_ += static_cast<std::int64_t>(*got);
    return *got;
  }
  Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    std::int64_t next = offset;
    if (whence == SEEK_CUR) next += pos_;
    else if (whence == SEEK_END) next += size_;
    else if (whence != SEEK_SET) return Fail("seek: invalid whence");
    if (next < 0) return Fail("seek: negative offset");
    if (next != pos_) body_.reset();
    pos_ = next;
    return pos_;
  }
  bool CanSeek() const override { return true; }
  std::optional<std::string> LocalName() const override { return std::nullopt; }
  Status Close() override {
    body_.reset();
    closed_ = true;
    return Ok();
  }

 private:
  s3::Client& client_;
  std::string key_;
  std::int64_t size_;
  std::int64_t pos_ = 0;
  std::unique_ptr<s3::ObjectReader> body_;
  bool closed_ = false;
};

// What Get hands out for a folder: nothing to read.
class FolderFile final : public File {
 public:
  explicit FolderFile(std::string rel) : rel_(std::move(rel)) {}
  Result<std::size_t> Read(char*, std::size_t) override { return Fail(Format("read {}: is a directory", rel_)); }
  Result<std::int64_t> Seek(std::int64_t, int) override { return Fail(Format("seek {}: is a directory", rel_)); }
  bool CanSeek() const override { return false; }
  std::optional<std::string> LocalName() const override { return std::nullopt; }
  Status Close() override { return Ok(); }

 private:
  std::string rel_;
};

bool notFound(const Error& e) { return e.Is(s3::ErrNoSuchKey); }

// Depth first in name order, as a walk of folders would give them:
// element by element, so "a/b" comes before "a.txt".
bool treeOrder(const Entry& a, const Entry& b) {
  std::string_view x = a.Path, y = b.Path;
  for (;;) {
    const auto xs = x.find('/'), ys = y.find('/');
    const std::string_view xe = x.substr(0, xs), ye = y.substr(0, ys);
    if (xe != ye) return xe < ye;
    const bool xLast = xs == std::string_view::npos, yLast = ys == std::string_view::npos;
    if (xLast || yLast) return xLast && !yLast;
    x.remove_prefix(xs + 1);
    y.remove_prefix(ys + 1);
  }
}

}  // namespace

S3Storage::S3Storage(std::unique_ptr<s3::Client> client, std::string prefix, std::string spoolDir,
                     std::size_t uploadMemory)
    : client_(std::move(client)),
      prefix_(std::move(prefix)),
      spoolDir_(std::move(spoolDir)),
      uploadBudget_(uploadMemory),
      partBuffers_(uploadMemory) {
  while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
  while (!prefix_.empty() && prefix_.front() == '/') prefix_.erase(0, 1);
}

Result<std::unique_ptr<S3Storage>> NewS3Storage(const Context& ctx, s3::Options opts, std::string prefix,
                                                std::string spoolDir) {
  if (!spoolDir.empty()) {
    if (auto s = fs::MkdirAll(spoolDir, 0755); !s) return Fail(s.error());
  }
  auto client = std::make_unique<s3::Client>(std::move(opts));
  if (auto st = client->HeadBucket(ctx); !st) {
    return Fail(Format("bucket {} at {}: {}", client->Settings().Bucket, client->Settings().Endpoint,
                       st.error().message()));
  }
  return std::make_unique<S3Storage>(std::move(client), std::move(prefix), std::move(spoolDir));
}

std::string S3Storage::Key(std::int64_t user, std::string_view rel) const {
  std::string k = prefix_.empty() ? std::string() : prefix_ + "/";
  k += std::to_string(user);
  if (!rel.empty()) {
    k.push_back('/');
    k += rel;
  }
  return k;
}

Result<std::string> S3Storage::resolve(std::string_view p) const {
  if (p.find('\0') != std::string_view::npos) return Fail(ErrInvalidPath);
  std::string rel = CleanRooted(p).substr(1);
  for (const std::string& e : SplitRel(rel)) {
    if (e == ".." || e == ".") return Fail(ErrInvalidPath);
    // Names a disk could not hold are refused as a disk would: trees stay
    // movable between the backends.
    if (e.size() > kMaxNameLength) return Fail(Format("open {}: file name too long", rel));
  }
  return rel;
}

Result<bool> S3Storage::hasChildren(const Context& ctx, const std::string& key) {
  auto page = client_->List(ctx, key + "/", "", "", 1);
  if (!page) return Fail(page.error());
  return !page->Objects.empty();
}

Result<S3Storage::KeptTimes> S3Storage::keptIn(std::int64_t user, const std::string& rel) {
  KeptTimes kept;
  if (journal_ == nullptr) return kept;
  auto q = journal_->Query("SELECT name, size, etag, mod_time FROM object_times WHERE user_id = ?1 AND parent = ?2",
                           {meta::Arg(user), meta::Arg(rel)}, [&](const meta::Row& r) {
                             kept.emplace(r.Text(0), KeptTime{r.Int64(1), r.Text(2), r.Int64(3)});
                             return true;
                           });
  if (!q) return Fail(q.error());
  return kept;
}

Result<S3Storage::KeptTimes> S3Storage::keptBelow(std::int64_t user, const std::string& rel) {
  KeptTimes kept;
  if (journal_ == nullptr) return kept;
  // The folder's own files and those of every folder below it ('0' is the
  // character after '/').
  auto q = journal_->Query(
      "SELECT parent, name, size, etag, mod_time FROM object_times WHERE user_id = ?1 AND (?2 = '' OR parent = ?2 OR "
      "(parent >= ?2 || '/' AND parent < ?2 || '0'))",
      {meta::Arg(user), meta::Arg(rel)}, [&](const meta::Row& r) {
        std::string parent = r.Text(0);
        std::string path = parent.empty() ? r.Text(1) : parent + "/" + r.Text(1);
        kept.emplace(std::move(path), KeptTime{r.Int64(2), r.Text(3), r.Int64(4)});
        return true;
      });
  if (!q) return Fail(q.error());
  return kept;
}

std::int64_t S3Storage::shownTime(const KeptTimes& kept, const std::string& name, const s3::ObjectInfo& o) {
  auto it = kept.find(name);
  if (it == kept.end() || it->second.Size != o.Size || it->second.ETag != o.ETag || o.ETag.empty()) return o.ModTime;
  return it->second.ModTime;
}

Result<FileInfo> S3Storage::fileInfo(std::int64_t user, const std::string& rel, const s3::ObjectInfo& head) {
  FileInfo info{relBase(rel), head.Size, head.ModTime, false};
  if (journal_ == nullptr) return info;
  KeptTimes kept;
  auto q = journal_->QueryRow(
      "SELECT size, etag, mod_time FROM object_times WHERE user_id = ?1 AND parent = ?2 AND name = ?3",
      {meta::Arg(user), meta::Arg(relParent(rel)), meta::Arg(info.Name)},
      [&](const meta::Row& r) { kept.emplace(info.Name, KeptTime{r.Int64(0), r.Text(1), r.Int64(2)}); });
  if (!q) return Fail(q.error());
  info.ModTime = shownTime(kept, info.Name, head);
  return info;
}

Status S3Storage::keepTimes(std::int64_t user, const std::vector<TimeRow>& rows) {
  if (journal_ == nullptr || rows.empty()) return Ok();
  return journal_->Transaction([&](meta::Conn& conn) -> Status {
    for (const TimeRow& t : rows) {
      if (t.ETag.empty()) continue;  // nothing to tell the object by
      auto r = conn.Exec(
          "INSERT OR REPLACE INTO object_times (user_id, parent, name, size, etag, mod_time) VALUES (?1, ?2, ?3, ?4, "
          "?5, ?6)",
          {meta::Arg(user), meta::Arg(relParent(t.Rel)), meta::Arg(relBase(t.Rel)), meta::Arg(t.Size),
           meta::Arg(t.ETag), meta::Arg(t.ModTime)});
      if (!r) return Fail(r.error());
    }
    return Ok();
  });
}

Status S3Storage::forgetTimes(std::int64_t user, const std::string& rel) {
  if (journal_ == nullptr) return Ok();
  auto r = rel.empty()
               ? journal_->Exec("DELETE FROM object_times WHERE user_id = ?1", {meta::Arg(user)})
               : journal_->Exec("DELETE FROM object_times WHERE user_id = ?1 AND ((parent = ?2 AND name = ?3) OR "
                                "parent = ?4 OR (parent >= ?4 || '/' AND parent < ?4 || '0'))",
                                {meta::Arg(user), meta::Arg(relParent(rel)), meta::Arg(relBase(rel)), meta::Arg(rel)});
  if (!r) return Fail(r.error());
  return Ok();
}

Status S3Storage::KeepTime(const Context& ctx, std::int64_t user, std::string_view p, std::int64_t modTime) {
  if (journal_ == nullptr) return Fail("kept times need a database");
  auto rel = resolve(p);
  if (!rel) return Fail(rel.error());
  if (rel->empty()) return Fail(ErrInvalidPath);
  auto head = client_->Head(ctx, Key(user, *rel));
  if (!head) return Fail(notFound(head.error()) ? ErrNotFound : head.error());
  return keepTimes(user, {TimeRow{*rel, head->Size, head->ETag, modTime}});
}

Status S3Storage::putMarker(const Context& ctx, const std::string& folderKey) {
  MemoryReader r("");
  return client_->Put(ctx, folderKey + "/", r, 0);
}

Status S3Storage::deletePrefix(const Context& ctx, const std::string& prefix) {
  for (;;) {
    // Each page is removed before the next is asked for, so the listing
    // starts over rather than following a token into removed keys.
    auto page = client_->List(ctx, prefix, "", "");
    if (!page) return Fail(page.error());
    if (page->Objects.empty()) return Ok();
    for (const auto& o : page->Objects) {
      if (auto st = client_->Delete(ctx, o.Key); !st) return st;
    }
    if (page->NextToken.empty()) return Ok();
  }
}

Status S3Storage::Delete(const Context& ctx, std::int64_t user, std::string_view p) {
  auto rel = resolve(p);
  if (!rel) return Fail(rel.error());
  const std::string key = Key(user, *rel);
  if (rel->empty()) {
    if (auto st = deletePrefix(ctx, key + "/"); !st) return st;
    return forgetTimes(user, "");
  }
  bool removed = false;
  if (auto head = client_->Head(ctx, key); head) {
    if (auto st = client_->Delete(ctx, key); !st) return st;
    removed = true;
  } else if (!notFound(head.error())) {
    return Fail(head.error());
  }
  auto below = hasChildren(ctx, key);
  if (!below) return Fail(below.error());
  if (*below) {
    if (auto st = deletePrefix(ctx, key + "/"); !st) return st;
    removed = true;
  }
  if (!removed) return Ok();
  if (auto st = forgetTimes(user, *rel); !st) return st;
  // The folder it was in stays, as on a disk, even when now empty (the
  // user's top as well: it exists only while a key lies below it).
  return putMarker(ctx, Key(user, relParent(*rel)));
}

Result<bool> S3Storage::Exists(const Context& ctx, std::int64_t user, std::string_view p) {
  auto rel = resolve(p);
  if (!rel) return Fail(rel.error());
  if (rel->empty()) return hasChildren(ctx, Key(user, ""));
  if (IsTempName(relBase(*rel))) return false;
  const std::string key = Key(user, *rel);
  auto head = client_->Head(ctx, key);
  if (head) return true;
  if (!notFound(head.error())) return Fail(head.error());
  return hasChildren(ctx, key);
}

Result<Object> S3Storage::Get(const Context& ctx, std::int64_t user, std::string_view p) {
  auto rel = resolve(p);
  if (!rel) return Fail(rel.error());
  if (IsTempName(relBase(*rel))) return Fail(ErrNotFound);
  const std::string key = Key(user, *rel);
  Object obj;
  if (rel->empty()) {
    // The user's top is there once something made it, as a folder on a
    // disk: its marker or any key below it.
    auto below = hasChildren(ctx, key);
    if (!below) return Fail(below.error());
    if (!*below) return Fail(ErrNotFound);
  } else {
    auto head = client_->Head(ctx, key);
    if (head) {
      auto info = fileInfo(user, *rel, *head);
      if (!info) return Fail(info.error());
      obj.Info = std::move(*info);
      obj.Stream = std::make_unique<S3File>(*client_, key, head->Size);
      return obj;
    }
    if (!notFound(head.error())) return Fail(head.error());
    auto below = hasChildren(ctx, key);
    if (!below) return Fail(below.error());
    if (!*below) return Fail(ErrNotFound);
  }
  obj.Info = FileInfo{rel->empty() ? std::to_string(user) : relBase(*rel), 0, 0, true};
  obj.Stream = std::make_unique<FolderFile>(shown(*rel));
  return obj;
}

Result<FileInfo> S3Storage::Stat(const Context& ctx, std::int64_t user, std::string_view p) {
  auto rel = resolve(p);
  if (!rel) return Fail(rel.error());
  if (rel->empty()) {
    auto below = hasChildren(ctx, Key(user, ""));
    if (!below) return Fail(below.error());
    if (!*below) return Fail(ErrNotFound);
    return FileInfo{"", 0, 0, true};
  }
  if (IsTempName(relBase(*rel))) return Fail(ErrNotFound);
  const std::string key = Key(user, *rel);
  auto head = client_->Head(ctx, key);
  if (head) return fileInfo(user, *rel, *head);
  if (!notFound(head.error())) return Fail(head.error());
  auto below = hasChildren(ctx, key);
  if (!below) return Fail(below.error());
  if (!*below) return Fail(ErrNotFound);
  return FileInfo{relBase(*rel), 0, 0, true};
}

Result<std::vector<FileInfo>> S3Storage::List(const Context& ctx, std::int64_t user, std::string_view p) {
  auto rel = resolve(p);
  if (!rel) return Fail(rel.error());
  const std::string key = Key(user, *rel);
  const std::string prefix = key + "/";
  // One query for the kept times of the whole folder, none per file.
  auto kept = keptIn(user, *rel);
  if (!kept) return Fail(kept.error());
  std::vector<FileInfo> out;
  bool any = false;
  std::string token;
  do {
    auto page = client_->List(ctx, prefix, "/", token);
    if (!page) return Fail(page.error());
    for (const auto& o : page->Objects) {
      any = true;
      const std::string name = o.Key.substr(prefix.size());
      if (name.empty() || IsTempName(name)) continue;  // the folder's own marker
      out.push_back(FileInfo{name, o.Size, shownTime(*kept, name, o), false});
    }
    for (const auto& d : page->Prefixes) {
      any = true;
      std::string name = d.substr(prefix.size());
      if (!name.empty() && name.back() == '/') name.pop_back();
      if (name.empty()) continue;
      out.push_back(FileInfo{std::move(name), 0, 0, true});
    }
    token = page->NextToken;
  } while (!token.empty());
  if (!any) {
    // A missing folder (the user's top too) is made, as the local backend
    // does; a file there is not a folder.
    if (!rel->empty()) {
      if (auto head = client_->Head(ctx, key); head) {
        return Fail(Format("mkdir {}: not a directory", *rel));
      } else if (!notFound(head.error())) {
        return Fail(head.error());
      }
    }
    if (auto st = putMarker(ctx, key); !st) return Fail(st.error());
  }
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  return out;
}

Tree S3Storage::ListRecursive(const Context& ctx, std::int64_t user) {
  Tree tree;
  const std::string prefix = Key(user, "") + "/";
  const std::string uploads = prefix + std::string(kUploadsDir) + "/";
  auto kept = keptBelow(user, "");
  if (!kept) {
    tree.Err = Fail(kept.error());
    return tree;
  }
  std::string token;
  bool any = false;
  do {
    if (auto s = ctx.Err(); !s) {
      tree.Err = s;
      return tree;
    }
    auto page = client_->List(ctx, prefix, "", token);
    if (!page) {
      tree.Err = Fail(page.error());
      return tree;
    }
    for (auto& o : page->Objects) {
      any = true;
      if (o.Key.back() == '/' || o.Key.starts_with(uploads)) continue;
      std::string rel = o.Key.substr(prefix.size());
      if (IsTempName(relBase(rel))) continue;
      std::string name = relBase(rel);
      const std::int64_t modTime = shownTime(*kept, rel, o);
      tree.Entries.push_back(Entry{std::move(rel), FileInfo{std::move(name), o.Size, modTime, false}});
    }
    token = page->NextToken;
  } while (!token.empty());
  // The walk makes a missing top, as the local backend does.
  if (!any) {
    if (auto st = putMarker(ctx, Key(user, "")); !st) tree.Err = st;
  }
  std::sort(tree.Entries.begin(), tree.Entries.end(), treeOrder);
  return tree;
}

Status S3Storage::noFileAbove(const Context& ctx, std::int64_t user, const std::string& rel, std::string_view op) {
  for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    auto head = client_->Head(ctx, Key(user, rel.substr(0, slash)));
    if (head) return Fail(Format("{} {}: not a directory", op, rel));
    if (!notFound(head.error())) return Fail(head.error());
  }
  return Ok();
}

Status S3Storage::Mkdir(const Context& ctx, std::int64_t user, std::string_view p) {
  auto rel = resolve(p);
  if (!rel) return Fail(rel.error());
  const std::string key = Key(user, *rel);
  if (rel->empty()) {
    auto below = hasChildren(ctx, key);
    if (!below) return Fail(below.error());
    return *below ? Ok() : putMarker(ctx, key);
  }
  if (auto head = client_->Head(ctx, key); head) {
    return Fail(Format("mkdir {}: file exists", *rel));
  } else if (!notFound(head.error())) {
    return Fail(head.error());
  }
  if (auto st = noFileAbove(ctx, user, *rel, "mkdir"); !st) return st;
  return putMarker(ctx, key);
}

S3Storage::UploadPlan S3Storage::WithPartSize(UploadPlan plan, std::size_t partSize) {
  plan.PartSize = partSize;
  plan.InFlight = static_cast<int>(std::clamp<std::size_t>(kUploadMemory / partSize, 2, kPartsInFlight + 1)) - 1;
  return plan;
}

S3Storage::UploadPlan S3Storage::PlanUpload(std::int64_t declared) {
  UploadPlan plan;
  if (declared > 0) {
    // A declared size of up to 10,000 parts of the least size keeps it;
    // beyond, parts grow so that the declared size fits.
    const auto perPart = static_cast<std::size_t>(declared / (kMaxParts - 1) + 1);
    plan.LeastPartSize = std::clamp(perPart, kMinPartSize, kMaxPartSize);
  }
  std::size_t size = plan.LeastPartSize;
  if (declared >= kLargeUpload) size = std::max(size, kLargePartSize);
  return WithPartSize(plan, size);
}

Status S3Storage::Put(const Context& ctx, std::int64_t user, std::string_view p, Reader& in, std::int64_t size) {
  auto rel = resolve(p);
  if (!rel) return Fail(rel.error());
  if (rel->empty()) return Fail("open .: is a directory");
  if (auto st = putFile(ctx, user, *rel, in, size); !st) return st;
  // New content shows the time it was written, even when its bytes (and so
  // its ETag) are those of the object it replaced.
  return forgetTimes(user, *rel);
}

Status S3Storage::putFile(const Context& ctx, std::int64_t user, const std::string& rel, Reader& in,
                          std::int64_t size) {
  const std::string key = Key(user, rel);
  // As on a disk, a file cannot hold other files.
  if (auto st = noFileAbove(ctx, user, rel, "open"); !st) return st;
  // The declared size is a hint (some callers give only a bound): the
  // first part is read before choosing one request or a multipart upload.
  // A small declared size needs a small buffer (one byte more tells that
  // the stream ended).
  UploadPlan plan = PlanUpload(size);
  std::size_t capacity = plan.PartSize;
  if (size > 0 && static_cast<std::uint64_t>(size) < plan.PartSize) capacity = static_cast<std::size_t>(size) + 1;
  // Large parts only from a budget with room for them now; otherwise the
  // least parts, as other uploads hold the rest.
  std::optional<MemoryBudget::Grant> large;
  if (plan.PartSize > plan.LeastPartSize) {
    large = uploadBudget_.TryTake(capacity);
    if (!large) {
      plan = WithPartSize(plan, plan.LeastPartSize);
      capacity = plan.PartSize;
    }
  }
  auto grant = large ? Result<MemoryBudget::Grant>(std::move(*large)) : uploadBudget_.Take(ctx, capacity);
  if (!grant) return Fail(grant.error());
  PartBuffer first{std::move(*grant), partBuffers_.Take(capacity)};
  auto ended = fill(in, first.data.get(), capacity, first.size);
  if (!ended) return Fail(ended.error());
  if (*ended) {
    MemoryReader r(std::string_view(first.data.get(), first.size));
    return client_->Put(ctx, key, r, static_cast<std::int64_t>(first.size));
  }
  if (capacity < plan.PartSize) {
    // The stream is longer than declared: the first part grows to a full
    // one. This waits holding a small grant, which only a caller that
    // declared too little does.
    auto more = uploadBudget_.Take(ctx, plan.PartSize - capacity);
    if (!more) return Fail(more.error());
    PartBuffer full{std::move(*more), partBuffers_.Take(plan.PartSize)};
    std::memcpy(full.data.get(), first.data.get(), first.size);
    std::size_t rest = 0;
    auto restEnded = fill(in, full.data.get() + first.size, plan.PartSize - first.size, rest);
    if (!restEnded) return Fail(restEnded.error());
    full.size = first.size + rest;
    first.data.reset();
    // Both grants stay with the part: together they are what it holds.
    MemoryBudget::Grant keep = std::move(first.grant);
    if (*restEnded) {
      MemoryReader r(std::string_view(full.data.get(), full.size));
      return client_->Put(ctx, key, r, static_cast<std::int64_t>(full.size));
    }
    return putMultipart(ctx, key, in, std::move(full), plan);
  }
  return putMultipart(ctx, key, in, std::move(first), plan);
}

std::vector<S3Storage::ByteRange> S3Storage::PlanCopy(std::int64_t size) {
  std::vector<ByteRange> parts;
  const std::int64_t step = std::max(kCopyPartSize, (size + kMaxParts - 1) / kMaxParts);
  for (std::int64_t at = 0; at < size; at += step) parts.push_back(ByteRange{at, std::min(size, at + step) - 1});
  return parts;
}

Result<std::string> S3Storage::copyObject(const Context& ctx, const std::string& from, const std::string& to,
                                          std::int64_t size) {
  if (size < 0) {
    auto head = client_->Head(ctx, from);
    if (!head) return Fail(head.error());
    size = head->Size;
  }
  if (size <= kMaxCopySize) {
    auto etag = client_->Copy(ctx, from, to);
    if (!etag || !etag->empty()) return etag;
  } else if (auto st = copyInParts(ctx, from, to, size); !st) {
    return Fail(st.error());
  }
  // The store did not name the copy's ETag: its HEAD does.
  auto head = client_->Head(ctx, to);
  if (!head) return Fail(head.error());
  return head->ETag;
}

Status S3Storage::copyInParts(const Context& ctx, const std::string& from, const std::string& to,
                              std::int64_t size) {
  auto id = client_->CreateMultipart(ctx, to);
  if (!id) return Fail(id.error());
  std::vector<s3::Part> parts;
  Status st = Ok();
  for (const ByteRange& r : PlanCopy(size)) {
    const int number = static_cast<int>(parts.size()) + 1;
    auto etag = client_->UploadPartCopy(ctx, to, *id, number, from, r.First, r.Last);
    if (!etag) {
      st = Fail(etag.error());
      break;
    }
    parts.push_back(s3::Part{number, std::move(*etag)});
  }
  if (st) st = client_->CompleteMultipart(ctx, to, *id, parts);
  if (!st) (void)client_->AbortMultipart(Context::Background(), to, *id);
  return st;
}

Status S3Storage::putMultipart(const Context& ctx, const std::string& key, Reader& in, PartBuffer first,
                               const UploadPlan& plan) {
  auto id = client_->CreateMultipart(ctx, key);
  if (!id) return Fail(id.error());
  struct Sent {
    PartBuffer buf;
    std::future<Result<std::string>> etag;
  };
  std::deque<Sent> inFlight;
  std::vector<PartBuffer> spare;
  int buffers = 1;  // first
  std::vector<s3::Part> parts;
  std::optional<Error> failure;
  const Context partCtx = ctx.WithCancel();

  // Waits for the oldest part in flight; its buffer is free again. Unless
  // the caller needs it, a buffer beyond the first goes back to the budget
  // when another upload waits there.
  auto collect = [&](bool needBuffer) {
    Sent s = std::move(inFlight.front());
    inFlight.pop_front();
    auto etag = s.etag.get();
    if (!etag && !failure) failure = etag.error();
    if (etag) parts.push_back(s3::Part{static_cast<int>(parts.size()) + 1, std::move(*etag)});
    if (!needBuffer && buffers > 1 && uploadBudget_.Waiting()) {
      --buffers;
      return;
    }
    spare.push_back(std::move(s.buf));
  };
  auto send = [&](PartBuffer buf) {
    const int number = static_cast<int>(parts.size() + inFlight.size()) + 1;
    const std::string_view bytes(buf.data.get(), buf.size);
    auto fut = std::async(std::launch::async, [this, &partCtx, &key, &id, number, bytes]() -> Result<std::string> {
      MemoryReader r(bytes);
      return client_->UploadPart(partCtx, key, *id, number, r, static_cast<std::int64_t>(bytes.size()));
    });
    inFlight.push_back(Sent{std::move(buf), std::move(fut)});
  };
  // The buffer for the next part: a spare one, a new one while fewer than
  // one more than the parts in flight exist and the server's budget has
  // room, else the oldest part's (a part is always in flight here, so
  // this never waits on other uploads).
  auto nextBuffer = [&]() -> PartBuffer {
    if (spare.empty() && buffers <= plan.InFlight) {
      if (auto grant = uploadBudget_.TryTake(plan.PartSize)) {
        ++buffers;
        return PartBuffer{std::move(*grant), partBuffers_.Take(plan.PartSize)};
      }
    }
    if (spare.empty()) collect(true);
    PartBuffer b = std::move(spare.back());
    spare.pop_back();
    return b;
  };

  PartBuffer next = std::move(first);
  for (;;) {
    send(std::move(next));
    if (failure) break;
    // Reading the next part overlaps the parts still being sent.
    next = nextBuffer();
    if (failure) break;
    auto ended = fill(in, next.data.get(), plan.PartSize, next.size);
    if (!ended) {
      failure = ended.error();
      break;
    }
    if (*ended && next.size == 0) break;
    while (static_cast<int>(inFlight.size()) >= plan.InFlight && !failure) collect(false);
    if (failure) break;
    if (*ended) {
      send(std::move(next));
      break;
    }
  }
  if (failure) partCtx.Cancel();
  while (!inFlight.empty()) collect(false);
  if (!failure) {
    if (auto st = client_->CompleteMultipart(ctx, key, *id, parts); st) return Ok();
    else failure = st.error();
  }
  (void)client_->AbortMultipart(Context::Background(), key, *id);
  return Fail(*failure);
}

namespace {

bool within(std::string_view rel, std::string_view anc) {
  return rel == anc || (rel.size() > anc.size() && rel.starts_with(anc) && rel[anc.size()] == '/');
}

}  // namespace

Status S3Storage::keepParent(const Context& ctx, std::int64_t user, const std::string& rel) {
  return putMarker(ctx, Key(user, relParent(rel)));
}

Result<int> S3Storage::kind(const Context& ctx, std::int64_t user, const std::string& rel) {
  if (rel.empty()) return 2;
  const std::string key = Key(user, rel);
  auto head = client_->Head(ctx, key);
  if (head) return 1;
  if (!notFound(head.error())) return Fail(head.error());
  auto below = hasChildren(ctx, key);
  if (!below) return Fail(below.error());
  return *below ? 2 : 0;
}

Result<S3Storage::Transfer> S3Storage::prepareTransfer(const Context& ctx, std::int64_t user, std::string_view from,
                                                       std::string_view to, bool overwrite, std::string_view op) {
  auto a = resolve(from);
  if (!a) return Fail(a.error());
  auto b = resolve(to);
  if (!b) return Fail(b.error());
  if (a->empty() || b->empty()) return Fail(ErrInvalidPath);
  const std::string what = Format("{} {} to {}", op, *a, *b);
  if (IsTempName(relBase(*a))) return Fail(ErrNotFound.Wrap(what));
  if (IsTempName(relBase(*b))) return Fail(ErrInvalidPath);
  auto fromKind = kind(ctx, user, *a);
  if (!fromKind) return Fail(fromKind.error());
  if (*fromKind == 0) return Fail(ErrNotFound.Wrap(what));
  Transfer t{*a, *b, *fromKind == 2, false};
  if (within(*a, *b)) return Fail((overwrite ? ErrHoldsSource : ErrExists).Wrap(what));
  if (t.fromIsDir && within(*b, *a)) return Fail(ErrIntoItself.Wrap(what));
  auto parentKind = kind(ctx, user, relParent(*b));
  if (!parentKind) return Fail(parentKind.error());
  if (*parentKind != 2) return Fail(ErrNoParent.Wrap(what));
  auto toKind = kind(ctx, user, *b);
  if (!toKind) return Fail(toKind.error());
  t.toExists = *toKind != 0;
  t.toIsDir = *toKind == 2;
  if (t.toExists && !overwrite) return Fail(ErrExists.Wrap(what));
  return t;
}

Status S3Storage::copyTree(const Context& ctx, std::int64_t user, const std::string& from, const std::string& to,
                           bool removeSource, std::unordered_set<std::string>* copied) {
  const std::string fromKey = Key(user, from), toKey = Key(user, to);
  const std::string fromPrefix = fromKey + "/";
  // The source's rows stay until the whole tree is across, so a move
  // resumed after a crash still finds the times of what is left.
  auto kept = keptBelow(user, from);
  if (!kept) return Fail(kept.error());
  std::string token;
  for (;;) {
    if (auto st = ctx.Err(); !st) return st;
    // A moving listing starts over after each page: its keys are gone.
    auto page = client_->List(ctx, fromPrefix, "", removeSource ? "" : token);
    if (!page) return Fail(page.error());
    // The times of a page's copies go into the database in one step, and
    // before a moved source goes: a move cut short between the two copies
    // its sources again.
    std::vector<TimeRow> rows;
    Status st = Ok();
    for (const auto& o : page->Objects) {
      const std::string sub = o.Key.substr(fromPrefix.size());
      const std::string dest = toKey + "/" + sub;
      auto etag = copyObject(ctx, o.Key, dest, o.Size);
      if (!etag) {
        st = Fail(etag.error());
        break;
      }
      if (!sub.empty() && sub.back() != '/') {
        rows.push_back(TimeRow{to + "/" + sub, o.Size, std::move(*etag), shownTime(*kept, from + "/" + sub, o)});
      }
      if (copied != nullptr) copied->insert(dest);
    }
    if (auto written = keepTimes(user, rows); !written) return written;
    if (!st) return st;
    if (removeSource) {
      for (const auto& o : page->Objects) {
        if (auto del = client_->Delete(ctx, o.Key); !del) return del;
      }
    }
    if (page->NextToken.empty() || page->Objects.empty()) return removeSource ? forgetTimes(user, from) : Ok();
    token = page->NextToken;
  }
}

Status S3Storage::pruneTree(const Context& ctx, std::int64_t user, const std::string& to,
                            const std::unordered_set<std::string>& kept) {
  const std::string toKey = Key(user, to);
  const std::size_t top = Key(user, "").size() + 1;
  std::vector<std::string> stale;
  std::string token;
  for (;;) {
    auto page = client_->List(ctx, toKey + "/", "", token);
    if (!page) return Fail(page.error());
    for (const auto& o : page->Objects) {
      if (!kept.contains(o.Key)) stale.push_back(o.Key);
    }
    if (page->NextToken.empty() || page->Objects.empty()) break;
    token = page->NextToken;
  }
  for (const std::string& key : stale) {
    if (auto st = client_->Delete(ctx, key); !st) return st;
    if (key.back() == '/') continue;  // a folder's marker
    if (auto st = forgetTimes(user, key.substr(top)); !st) return st;
  }
  return Ok();
}

Status S3Storage::copyFile(const Context& ctx, std::int64_t user, const std::string& from, const std::string& to) {
  auto head = client_->Head(ctx, Key(user, from));
  if (!head) return Fail(head.error());
  auto info = fileInfo(user, from, *head);
  if (!info) return Fail(info.error());
  auto etag = copyObject(ctx, Key(user, from), Key(user, to), head->Size);
  if (!etag) return Fail(etag.error());
  return keepTimes(user, {TimeRow{to, head->Size, std::move(*etag), info->ModTime}});
}

Status S3Storage::Copy(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to,
                       bool overwrite) {
  auto t = prepareTransfer(ctx, user, from, to, overwrite, "copy");
  if (!t) return Fail(t.error());
  const std::string toKey = Key(user, t->to);
  // A target of the other kind has to go first; one of the same kind is
  // written over, so a copy that fails part way keeps what it had not yet
  // replaced (a server-side copy replaces an object whole).
  if (t->toExists && t->toIsDir != t->fromIsDir) {
    if (auto st = Delete(ctx, user, t->to); !st) return st;
  }
  if (!t->fromIsDir) return copyFile(ctx, user, t->from, t->to);
  const bool over = t->toExists && t->toIsDir;
  // Recorded before the first object is written: a crash from here on is
  // settled at the next start. A failure seen here is settled here.
  std::int64_t row = 0;
  if (journal_ != nullptr) {
    auto r = journal_->Exec("INSERT INTO storage_copies (user_id, from_path, to_path, replacing, created_at) VALUES "
                            "(?1, ?2, ?3, ?4, strftime('%s', 'now'))",
                            {meta::Arg(user), meta::Arg(t->from), meta::Arg(t->to), meta::Arg(over)});
    if (!r) return Fail(r.error());
    row = r->last_insert_id;
  }
  // A copy over a folder goes on when the caller gives up, as a move does:
  // stopped, it would leave the old and the new content mixed.
  const Context work = over ? Context::Background() : ctx;
  std::unordered_set<std::string> copied;
  Status st = copyTree(work, user, t->from, t->to, false, &copied);
  if (!st && !over) (void)deletePrefix(Context::Background(), toKey + "/");
  // The old folder's keys the copy did not replace: what makes it a copy
  // of the source and nothing more.
  if (st && over) st = pruneTree(work, user, t->to, copied);
  if (journal_ != nullptr) {
    if (auto r = journal_->Exec("DELETE FROM storage_copies WHERE id = ?1", {meta::Arg(row)}); !r && st) {
      return Fail(r.error());
    }
  }
  return st;
}

Status S3Storage::Move(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to,
                       bool overwrite) {
  auto t = prepareTransfer(ctx, user, from, to, overwrite, "move");
  if (!t) return Fail(t.error());
  const std::string fromKey = Key(user, t->from), toKey = Key(user, t->to);
  if (!t->fromIsDir) {
    // A file over a file is replaced whole by the copy; a folder in the
    // way goes first.
    if (t->toExists && t->toIsDir) {
      if (auto st = Delete(ctx, user, t->to); !st) return st;
    }
    if (auto st = copyFile(ctx, user, t->from, t->to); !st) return st;
    if (auto st = client_->Delete(ctx, fromKey); !st) return st;
    if (auto st = forgetTimes(user, t->from); !st) return st;
    return keepParent(ctx, user, t->from);
  }
  // Recorded before the first object is touched: from here on the move is
  // finished, by this call or by the next start.
  std::int64_t row = 0;
  if (journal_ != nullptr) {
    auto r = journal_->Exec("INSERT INTO storage_moves (user_id, from_path, to_path, created_at) VALUES (?1, ?2, ?3, "
                            "strftime('%s', 'now'))",
                            {meta::Arg(user), meta::Arg(t->from), meta::Arg(t->to)});
    if (!r) return Fail(r.error());
    row = r->last_insert_id;
  }
  Status st = Ok();
  if (t->toExists) st = Delete(ctx, user, t->to);
  // The work goes on when the caller gives up: a half-moved folder would
  // otherwise be left until the next start.
  if (st) st = copyTree(Context::Background(), user, t->from, t->to, true);
  if (st && journal_ != nullptr) {
    if (auto r = journal_->Exec("DELETE FROM storage_moves WHERE id = ?1", {meta::Arg(row)}); !r) return Fail(r.error());
  }
  if (!st) return st;
  return keepParent(ctx, user, t->from);
}

Status S3Storage::ResumeMoves(const Context& ctx) {
  if (journal_ == nullptr) return Ok();
  struct Pending {
    std::int64_t id, user;
    std::string from, to;
  };
  std::vector<Pending> pending;
  auto q = journal_->Query("SELECT id, user_id, from_path, to_path FROM storage_moves ORDER BY id", {},
                           [&](const meta::Row& r) {
                             pending.push_back(Pending{r.Int64(0), r.Int64(1), r.Text(2), r.Text(3)});
                             return true;
                           });
  if (!q) return q;
  for (const Pending& p : pending) {
    if (auto st = copyTree(ctx, p.user, p.from, p.to, true); !st) {
      return Fail(Format("finish the move of {} to {}: {}", p.from, p.to, st.error().message()));
    }
    if (auto r = journal_->Exec("DELETE FROM storage_moves WHERE id = ?1", {meta::Arg(p.id)}); !r) {
      return Fail(r.error());
    }
  }
  return Ok();
}

Status S3Storage::SettleCopies(const Context& ctx) {
  if (journal_ == nullptr) return Ok();
  struct Pending {
    std::int64_t id, user;
    std::string from, to;
    bool replacing;
  };
  std::vector<Pending> pending;
  auto q = journal_->Query("SELECT id, user_id, from_path, to_path, replacing FROM storage_copies ORDER BY id", {},
                           [&](const meta::Row& r) {
                             pending.push_back(Pending{r.Int64(0), r.Int64(1), r.Text(2), r.Text(3), r.Int64(4) != 0});
                             return true;
                           });
  if (!q) return q;
  for (const Pending& p : pending) {
    const std::string toKey = Key(p.user, p.to);
    Status st = Ok();
    if (p.replacing) {
      std::unordered_set<std::string> copied;
      st = copyTree(ctx, p.user, p.from, p.to, false, &copied);
      if (st) st = pruneTree(ctx, p.user, p.to, copied);
    } else {
      st = deletePrefix(ctx, toKey + "/");
      if (st) st = forgetTimes(p.user, p.to);
    }
    if (!st) {
      return Fail(Format("settle the copy of {} to {}: {}", p.from, p.to, st.error().message()));
    }
    if (auto r = journal_->Exec("DELETE FROM storage_copies WHERE id = ?1", {meta::Arg(p.id)}); !r) {
      return Fail(r.error());
    }
  }
  return Ok();
}

Result<int> S3Storage::AbortLeftUploads(const Context& ctx) {
  const std::string prefix = prefix_.empty() ? std::string() : prefix_ + "/";
  std::string keyMarker, idMarker;
  std::int64_t before = -1;
  int aborted = 0;
  do {
    auto page = client_->ListUploads(ctx, prefix, keyMarker, idMarker);
    if (!page) return Fail(page.error());
    // Uploads begun since the first page are another process's.
    if (before < 0) before = page->Date;
    for (const auto& u : page->Uploads) {
      if (u.Initiated >= before) continue;
      if (auto st = client_->AbortMultipart(ctx, u.Key, u.UploadId); !st) return Fail(st.error());
      ++aborted;
    }
    keyMarker = page->NextKeyMarker;
    idMarker = page->NextUploadIdMarker;
  } while (!keyMarker.empty() || !idMarker.empty());
  return aborted;
}

}  // namespace orventa::storage
