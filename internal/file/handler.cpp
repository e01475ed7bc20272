#include "internal/file/handler.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "internal/auth/identity.h"
#include "internal/common/fs.h"
#include "internal/file/content_hash.h"
#include "internal/http/bind.h"
#include "internal/http/json.h"
#include "internal/http/multipart.h"

namespace orventa::file {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A form file as the storage reads it; a spooled part hands over its
// descriptor so the copy stays in the kernel.
class FormFileSource final : public Reader {
 public:
  explicit FormFileSource(http::FormFileReader& r) : r_(r) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override { return r_.Read(buf, n); }
  int LocalFd() const override { return r_.LocalFd(); }

 private:
  http::FormFileReader& r_;
};

}  // namespace

// Members in record order.
boost::json::object fileEntry(const storage::FileInfo& info, const std::string& path) {
  boost::json::object o;
  o["name"] = info.Name;
  o["path"] = path;
  o["size"] = info.Size;
  o["is_dir"] = info.IsDir;
  o["mod_time"] = meta::FormatTimeSeconds(floorDiv(info.ModTime, kNanosPerSecond));
  return o;
}

Handler::Handler(storage::StorageBackend& store_, meta::DB& db_, StoreObserver& observer_)
    : store(store_), db(db_), observer(observer_) {}

Handler::~Handler() = default;

std::unique_ptr<Handler> NewHandler(storage::StorageBackend& store, meta::DB& db, StoreObserver& observer) {
  return std::make_unique<Handler>(store, db, observer);
}

void Handler::ConfigureStreamAuth(std::string secret, user::Repository& users) {
  streamSecret = std::move(secret);
  streamUsers = &users;
}

int storageErrorStatus(const Error& err) {
  if (err.Is(storage::ErrInvalidPath)) return 403;
  if (err.Is(storage::ErrNoSpace)) return 507;
  return 500;
}

void Handler::List(http::Context& c) {
  const std::int64_t user = auth::CurrentUserID(c);
  const std::string path = c.DefaultQuery("path", "");
  if (isReservedPath(path)) return c.Error(400, "invalid path");

  auto infos = store.List(c.Ctx(), user, path);
  if (!infos) return c.Error(storageErrorStatus(infos.error()), infos.error().message());

  const bool top = cleanRelativePath(path).empty();
  boost::json::array entries;
  entries.reserve(infos->size());
  for (const storage::FileInfo& info : *infos) {
    if (top && info.Name == storage::kUploadsDir) continue;
    entries.push_back(fileEntry(info, joinClean(path, info.Name)));
  }
  c.JSON(200, http::Obj({{"entries", boost::json::value(std::move(entries))}, {"path", boost::json::value(path)}}));
}

namespace {

// A form that could not be read: 400, or 507 when a large part met a full
// disk in the spool, which is no fault of the request.
void formError(http::Context& c, const Error& err) {
  const std::string& why = err.message();
  if (why.ends_with(fs::ErrnoText(ENOSPC)) || why.ends_with(fs::ErrnoText(EDQUOT))) {
    return c.Error(507, "upload: " + storage::ErrNoSpace.message());
  }
  c.Error(400, "file is required");
}

}  // namespace

void Handler::Upload(http::Context& c) {
  const std::int64_t user = auth::CurrentUserID(c);
  auto reader = http::MultipartReader::ForRequest(c.Req());
  if (!reader) return c.Error(400, "file is required");
  // Large parts are spooled beside the users' trees rather than in a system
  // temp folder that may live in memory; the spool files have no name and
  // vanish with the form.
  http::StreamedForm form(**reader, http::kDefaultFormMemory, store.SpoolDir());
  if (auto st = form.Open("file"); !st) return formError(c, st.error());
  // A backend that takes streams gets the part straight from the request
  // once the folder is known, which the usual order (fields first) tells
  // before the part.
  if (form.HasFile() && store.TakesStreams() && form.Form().Value("path")) return uploadStreamed(c, user, form);
  if (auto st = form.ReadRest(); !st) return formError(c, st.error());
  const http::FormFile* part = form.Form().File("file");
  if (part == nullptr) return c.Error(400, "file is required");

  const std::string folder = form.Form().Value("path").value_or("");
  const std::int64_t modifiedAt = parseMillis(form.Form().Value("modified_at").value_or(""));
  if (isReservedPath(folder)) return c.Error(400, "invalid path");

  const std::string target = joinClean(folder, lastElement(part->FileName()));
  if (auto problem = reservedNameProblem(cleanRelativePath(target))) return c.Error(400, "invalid path: " + *problem);
  auto content = part->Open();
  if (!content) return c.Error(500, content.error().message());
  FormFileSource src(**content);
  // Hashed on the way in only for a backup's verification; otherwise a
  // spooled part is copied in the kernel.
  HashingReader hashed(src, observer.WantsContentHash(user, cleanRelativePath(target)));
  const Context ctx = c.Ctx();
  if (auto s = store.Put(ctx, user, target, hashed, static_cast<std::int64_t>(part->Size())); !s) {
    return c.Error(storageErrorStatus(s.error()), s.error().message());
  }
  if (auto digest = hashed.HexDigest()) observer.ContentHashed(ctx, user, target, *digest);
  observer.FileStored(ctx, user, target, modifiedAt);
  c.JSON(201, http::Obj({{"path", boost::json::value(target)},
                         {"size", boost::json::value(static_cast<std::int64_t>(part->Size()))}}));
}

void Handler::uploadStreamed(http::Context& c, std::int64_t user, http::StreamedForm& form) {
  const std::string folder = form.Form().Value("path").value_or("");
  if (isReservedPath(folder)) return c.Error(400, "invalid path");
  const std::string target = joinClean(folder, lastElement(form.FileName()));
  if (auto problem = reservedNameProblem(cleanRelativePath(target))) return c.Error(400, "invalid path: " + *problem);

  HashingReader hashed(form, observer.WantsContentHash(user, cleanRelativePath(target)));
  const Context ctx = c.Ctx();
  // The body's length bounds the part's: enough for the store to plan.
  const auto declared = static_cast<std::int64_t>(c.Req().ContentLength().value_or(0));
  // The store keeps the file only once the stream has ended, which is
  // after the whole form was read: a broken form leaves nothing behind.
  if (auto s = store.Put(ctx, user, target, hashed, declared); !s) {
    if (form.Failed()) return formError(c, s.error());
    return c.Error(storageErrorStatus(s.error()), s.error().message());
  }
  const std::int64_t modifiedAt = parseMillis(form.Form().Value("modified_at").value_or(""));
  const auto size = static_cast<std::int64_t>(form.Size());
  if (auto digest = hashed.HexDigest()) observer.ContentHashed(ctx, user, target, *digest);
  observer.FileStored(ctx, user, target, modifiedAt);
  c.JSON(201, http::Obj({{"path", boost::json::value(target)}, {"size", boost::json::value(size)}}));
}

void Handler::Delete(http::Context& c) {
  const std::int64_t user = auth::CurrentUserID(c);
  const std::string path = c.DefaultQuery("path", "");
  if (path.empty() || cleanRelativePath(path).empty()) return c.Error(400, "path is required");
  if (isReservedPath(path)) return c.Error(400, "invalid path");

  const Context ctx = c.Ctx();
  if (auto s = store.Delete(ctx, user, path); !s) {
    return c.Error(storageErrorStatus(s.error()), s.error().message());
  }
  observer.PathRemoved(ctx, user, cleanRelativePath(path));
  c.JSON(200, http::Obj({{"status", "ok"}}));
}

void Handler::Mkdir(http::Context& c) {
  const std::int64_t user = auth::CurrentUserID(c);
  std::string path;
  http::Binder binder;
  http::Rules required;
  required.required = true;
  binder.String("Path", "path", &path, required);
  if (auto s = http::BindJSON(c.Req(), binder); !s) return c.Error(400, s.error().message());
  if (isReservedPath(path)) return c.Error(400, "invalid path");
  if (auto problem = reservedNameProblem(cleanRelativePath(path))) return c.Error(400, "invalid path: " + *problem);

  const Context ctx = c.Ctx();
  if (auto s = store.Mkdir(ctx, user, path); !s) {
    return c.Error(storageErrorStatus(s.error()), s.error().message());
  }
  observer.FolderMade(ctx, user, cleanRelativePath(path));
  c.JSON(201, http::Obj({{"path", boost::json::value(path)}}));
}

namespace {

constexpr int kDefaultSearchLimit = 100;
constexpr int kMaxSearchLimit = 1000;

}  // namespace

void Handler::ConfigureSearch(NameIndex& index) { names = &index; }

void Handler::Search(http::Context& c) {
  const std::int64_t user = auth::CurrentUserID(c);
  const std::string query = c.DefaultQuery("q", "");
  if (query.empty()) return c.Error(400, "q is required");
  const std::string folder = c.DefaultQuery("path", "");
  if (climbsAboveTop(folder) || isReservedPath(folder)) return c.Error(400, "invalid path");
  int limit = kDefaultSearchLimit;
  if (auto text = c.Query("limit"); text && !text->empty()) {
    const std::int64_t n = parseMillis(*text);
    if (n < 1 || text->front() == '+' || text->front() == '-') return c.Error(400, "invalid limit");
    limit = static_cast<int>(std::min<std::int64_t>(n, kMaxSearchLimit));
  }
  if (names == nullptr) return c.Error(500, "search is not available");

  auto hits = names->Search(user, cleanRelativePath(folder), query, limit);
  if (!hits) return c.Error(500, "search failed");
  boost::json::array entries;
  entries.reserve(hits->size());
  for (const NameHit& h : *hits) entries.push_back(fileEntry(h.Info, h.Path));
  c.JSON(200, http::Obj({{"entries", boost::json::value(std::move(entries))}}));
}

}  // namespace orventa::file
