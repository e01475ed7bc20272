#include "internal/archive/zip_stream.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "internal/common/format.h"

namespace orventa::archive {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// One read at a time per stream; the writer hands it to the sink whole.
constexpr std::size_t kReadBuffer = 256u << 10;

std::string lastElement(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// libarchive marks entry names as UTF-8 only when the thread's character
// set says UTF-8; the server's own locale is "C". The names are the users'
// UTF-8 file names, so the writing thread switches its locale (and only
// its own) for the time of the archive.
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale() {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 != static_cast<locale_t>(nullptr)) previous_ = ::uselocale(utf8);
  }
  ~Utf8ThreadLocale() {
    if (previous_) ::uselocale(*previous_);
  }
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  std::optional<locale_t> previous_;
};

using Visitor = std::function<Status(const std::string& path, const std::string& name, const storage::FileInfo&)>;

}  // namespace

bool IsPrecompressed(std::string_view name) {
  static const std::set<std::string, std::less<>> kinds = {
      // pictures
      "jpg", "jpeg", "png", "gif", "webp", "avif", "heic", "heif", "jxl", "jp2",
      // video
      "mp4", "m4v", "mov", "mkv", "webm", "avi", "3gp", "wmv", "flv", "mpg", "mpeg", "ts", "mts", "m2ts",
      // audio
      "mp3", "m4a", "aac", "ogg", "oga", "opus", "flac", "wma",
      // archives and compressed streams
      "zip", "gz", "tgz", "bz2", "xz", "txz", "zst", "7z", "rar", "lz4", "br", "lzma",
      // documents that are ZIP archives inside
      "docx", "xlsx", "pptx", "odt", "ods", "odp", "epub", "jar", "apk"};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  return kinds.contains(lower(name.substr(dot + 1)));
}

void ZipStream::Add(std::string path) {
  std::string base = lastElement(path);
  std::string name = base;
  // Names taken so far, compared as the archive will hold them.
  auto taken = [&](const std::string& n) {
    return std::any_of(items_.begin(), items_.end(), [&](const Item& it) { return it.name == n; });
  };
  for (int n = 1; taken(name); ++n) {
    const std::size_t dot = base.rfind('.');
    name = dot == std::string::npos || dot == 0 ? Format("{} ({})", base, n)
                                                 : Format("{} ({}){}", base.substr(0, dot), n, base.substr(dot));
  }
  items_.push_back(Item{std::move(path), std::move(name), false});
}

namespace {

// Every entry below the folder at path, depth first in name order, each
// named below name. Only the listing of the folders on the way down is
// held.
Status walkFolder(storage::StorageBackend& store, std::int64_t user, const Context& ctx, const std::string& path,
                  const std::string& name, const Visitor& visit) {
  auto infos = store.List(ctx, user, path);
  if (!infos) return Fail(infos.error());
  for (const storage::FileInfo& info : *infos) {
    if (auto s = ctx.Err(); !s) return s;
    const std::string childPath = path + "/" + info.Name;
    const std::string childName = name + "/" + info.Name;
    if (auto s = visit(childPath, childName, info); !s) return s;
    if (info.IsDir) {
      if (auto s = walkFolder(store, user, ctx, childPath, childName, visit); !s) return s;
    }
  }
  return Ok();
}

}  // namespace

Status ZipStream::Prepare() {
  std::size_t entries = 0;
  auto count = [&](const std::string&, const std::string&, const storage::FileInfo&) -> Status {
    if (++entries > maxEntries_) return Fail(ErrTooManyEntries);
    return Ok();
  };
  for (Item& item : items_) {
    auto obj = store_.Get(ctx_, user_, item.path);
    if (!obj) return Fail(obj.error());
    item.isDir = obj->Info.IsDir;
    (void)obj->Stream->Close();
    if (auto s = count(item.path, item.name, obj->Info); !s) return s;
    if (item.isDir) {
      if (auto s = walkFolder(store_, user_, ctx_, item.path, item.name, count); !s) return s;
    }
  }
  return Ok();
}

std::string ZipStream::ArchiveName() const {
  if (items_.size() == 1 && items_.front().isDir) return items_.front().name + ".zip";
  return "files.zip";
}

// One archive being written: the libarchive handle and what its output
// callback met.
class ZipStream::Writer {
 public:
  explicit Writer(Sink& sink) : sink_(sink), a_(archive_write_new(), archive_write_free) {}

  Status Open() {
    if (!a_) return Fail("zip: cannot allocate the writer");
    if (archive_write_set_format_zip(a_.get()) != ARCHIVE_OK) return fail("zip");
    // The fastest deflate: on text it costs a quarter of the default's time
    // for a third more bytes, and the server's few cores are shared by
    // every archive and request at once.
    if (archive_write_set_format_option(a_.get(), "zip", "compression-level", "1") != ARCHIVE_OK) return fail("zip");
    // Unblocked: every piece goes straight to the sink, which does its own
    // buffering, and nothing pads the end.
    if (archive_write_set_bytes_per_block(a_.get(), 0) != ARCHIVE_OK) return fail("zip");
    if (archive_write_open2(a_.get(), this, nullptr, &Writer::output, nullptr, nullptr) != ARCHIVE_OK) {
      return fail("zip");
    }
    return Ok();
  }

  Status Folder(const std::string& name, const storage::FileInfo& info) {
    return header(name, info, AE_IFDIR, 0755, 0);
  }

  Status File(const std::string& name, const storage::FileInfo& info, storage::File& in, std::vector<char>& buf) {
    const bool store = IsPrecompressed(name) || info.Size == 0;
    const int set = store ? archive_write_zip_set_compression_store(a_.get())
                          : archive_write_zip_set_compression_deflate(a_.get());
    if (set != ARCHIVE_OK) return fail(name);
    if (auto s = header(name, info, AE_IFREG, 0644, info.Size); !s) return s;
    std::int64_t left = info.Size;
    while (left > 0) {
      auto got = in.Read(buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size())));
      if (!got) return Fail(got.error());
      // The size is in the entry already: fewer bytes would make a valid
      // archive with a silently short file.
      if (*got == 0) return Fail(Format("{}: file shrank while it was archived", name));
      if (archive_write_data(a_.get(), buf.data(), *got) < 0) return fail(name);
      left -= static_cast<std::int64_t>(*got);
    }
    if (archive_write_finish_entry(a_.get()) != ARCHIVE_OK) return fail(name);
    return Ok();
  }

  Status Close() {
    if (archive_write_close(a_.get()) != ARCHIVE_OK) return fail("zip");
    return Ok();
  }

 private:
  static la_ssize_t output(struct archive*, void* self, const void* buf, size_t n) {
    auto* w = static_cast<Writer*>(self);
    if (auto s = w->sink_.Write(std::string_view(static_cast<const char*>(buf), n)); !s) {
      w->sinkErr_ = s.error();
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  Status header(const std::string& name, const storage::FileInfo& info, unsigned type, int perm, std::int64_t size) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    if (!e) return Fail("zip: cannot allocate an entry");
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), static_cast<mode_t>(perm));
    archive_entry_set_size(e.get(), size);
    std::int64_t secs = info.ModTime / kNanosPerSecond;
    std::int64_t nanos = info.ModTime % kNanosPerSecond;
    if (nanos < 0) {
      --secs;
      nanos += kNanosPerSecond;
    }
    archive_entry_set_mtime(e.get(), static_cast<time_t>(secs), static_cast<long>(nanos));
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) return fail(name);
    return Ok();
  }

  // The sink's own error when it was the sink that failed, else
  // libarchive's message.
  Status fail(std::string_view what) {
    if (sinkErr_) return Fail(*sinkErr_);
    const char* msg = archive_error_string(a_.get());
    return Fail(Format("{}: {}", what, msg ? msg : "zip writer failed"));
  }

  Sink& sink_;
  std::unique_ptr<struct archive, int (*)(struct archive*)> a_;
  std::optional<Error> sinkErr_;
};

Status ZipStream::WriteTo(Sink& sink) {
  Utf8ThreadLocale utf8;
  Writer w(sink);
  if (auto s = w.Open(); !s) return s;
  std::vector<char> buf(kReadBuffer);
  // Folders may have filled up since Prepare counted: the cap holds here too.
  std::size_t entries = items_.size();

  auto add = [&](const std::string& path, const std::string& name, const storage::FileInfo& listed) -> Status {
    if (++entries > maxEntries_) return Fail(ErrTooManyEntries);
    if (listed.IsDir) return w.Folder(name, listed);
    auto obj = store_.Get(ctx_, user_, path);
    if (!obj) {
      // A symbolic link is listed but never opened: it stays out.
      if (obj.error().Is(storage::ErrInvalidPath)) return Ok();
      return Fail(obj.error());
    }
    if (obj->Info.IsDir) return Fail(Format("{}: changed into a folder while it was archived", name));
    auto s = w.File(name, obj->Info, *obj->Stream, buf);
    (void)obj->Stream->Close();
    return s;
  };

  for (const Item& item : items_) {
    auto obj = store_.Get(ctx_, user_, item.path);
    if (!obj) return Fail(obj.error());
    storage::FileInfo info = obj->Info;
    info.Name = item.name;
    if (info.IsDir != item.isDir) return Fail(Format("{}: changed while it was archived", item.name));
    if (!info.IsDir) {
      auto s = w.File(item.name, info, *obj->Stream, buf);
      (void)obj->Stream->Close();
      if (!s) return s;
      continue;
    }
    (void)obj->Stream->Close();
    if (auto s = w.Folder(item.name, info); !s) return s;
    if (auto s = walkFolder(store_, user_, ctx_, item.path, item.name, add); !s) return s;
  }
  return w.Close();
}

}  // namespace orventa::archive
