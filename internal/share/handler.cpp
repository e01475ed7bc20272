#include "internal/share/handler.h"

#include <openssl/rand.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <charconv>

#include "internal/auth/identity.h"
#include "internal/auth/jws.h"
#include "internal/auth/jwt.h"
#include "internal/auth/password.h"
#include "internal/config/config.h"
#include "internal/file/paths.h"
#include "internal/http/bind.h"
#include "internal/http/json.h"
#include "internal/http/mime.h"

namespace orventa::share {

namespace {

// Unknown, revoked and expired links answer alike, so a visitor learns
// nothing about tokens that once worked.
constexpr std::string_view kNotFound = "share not found";
constexpr std::string_view kPasswordRequired = "password required";
// A token is 22 characters; anything much longer is no token of ours.
constexpr std::size_t kMaxTokenLength = 64;

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 128 random bits, base64url: fits a URL path segment as it is.
Result<std::string> newToken() {
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1) return Fail("failed to read random bytes");
  return auth::jws::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

std::string lastElement(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Members in record order. The token exists only in the answer that made
// the link: listings carry null for it and for the address.
boost::json::object shareJSON(const Link& l, const std::optional<std::string>& token,
                              const std::optional<std::string>& url) {
  boost::json::object o;
  o["id"] = l.ID;
  o["path"] = l.Path;
  o["token"] = token ? boost::json::value(*token) : boost::json::value(nullptr);
  o["url"] = url ? boost::json::value(*url) : boost::json::value(nullptr);
  o["expires_at"] = l.ExpiresAt ? boost::json::value(*l.ExpiresAt) : boost::json::value(nullptr);
  o["has_password"] = !l.PasswordHash.empty();
  o["created_at"] = l.CreatedAt;
  return o;
}

// Pictures, video, audio and PDF open in the browser; anything else is a
// download. The sandboxing headers of serveFile apply either way.
bool showsInline(const std::string& name) {
  const std::string type = http::TypeByExtension(http::Ext(name));
  return type.starts_with("image/") || type.starts_with("video/") || type.starts_with("audio/") ||
         type == "application/pdf";
}

// A Host header fit to stand in an address: a name or address and a port.
bool plainHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char ch : host) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '.' || ch == '-' || ch == ':' || ch == '[' || ch == ']';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Handler::Handler(Repository& links, file::Handler& files, storage::StorageBackend& store, std::string secret,
                 std::string publicURL)
    : links_(links), files_(files), store_(store), secret_(std::move(secret)), publicURL_(std::move(publicURL)) {}

std::string Handler::baseURL(http::Context& c) const {
  if (publicURL_ != config::kDefaultPublicURL) return publicURL_;
  auto host = c.Req().Header("Host");
  if (!host || !plainHost(*host)) return publicURL_;
  return "http://" + std::string(*host);
}

void Handler::Create(http::Context& c) {
  const std::int64_t user = auth::CurrentUserID(c);
  std::string path;
  std::optional<std::int64_t> expiresAt;
  std::optional<std::string> password;
  http::Binder binder;
  binder.String("Path", "path", &path, http::Rules().Required());
  binder.OptInt64("ExpiresAt", "expires_at", &expiresAt);
  binder.OptString("Password", "password", &password);
  if (auto s = http::BindJSON(c.Req(), binder); !s) return c.Error(400, s.error().message());

  const std::string rel = file::cleanRelativePath(path);
  // The whole tree holds the reserved upload folder: only what lies in it
  // can be shared.
  if (rel.empty()) return c.Error(400, "path is required");
  if (file::isReservedPath(rel)) return c.Error(400, "invalid path");
  const std::int64_t now = nowMillis();
  if (expiresAt && *expiresAt <= now) return c.Error(400, "expires_at must be in the future");

  auto obj = store_.Get(c.Ctx(), user, rel);
  if (!obj) {
    if (obj.error().Is(storage::ErrNotFound)) return c.Error(404, "file not found");
    return c.Error(file::storageErrorStatus(obj.error()), obj.error().message());
  }
  (void)obj->Stream->Close();

  Link link;
  link.UserID = user;
  link.Path = rel;
  link.ExpiresAt = expiresAt;
  link.CreatedAt = now;
  if (password && !password->empty()) {
    auto hash = auth::HashPassword(*password);
    if (!hash) {
      if (hash.error().Is(auth::ErrPasswordTooLong)) return c.Error(400, hash.error().message());
      return c.Error(500, "failed to hash password");
    }
    link.PasswordHash = std::move(*hash);
  }
  auto token = newToken();
  if (!token) return c.Error(500, token.error().message());
  auto made = links_.Create(std::move(link), auth::HashToken(*token));
  if (!made) {
    if (made.error().Is(ErrTooManyLinks)) return c.Error(409, made.error().message());
    return c.Error(500, made.error().message());
  }
  const std::string url = baseURL(c) + "/s/" + *token;
  c.JSON(201, http::Obj({{"share", shareJSON(*made, *token, url)}}));
}

void Handler::List(http::Context& c) {
  auto all = links_.ListByUser(auth::CurrentUserID(c));
  if (!all) return c.Error(500, all.error().message());
  boost::json::array out;
  out.reserve(all->size());
  for (const Link& l : *all) out.push_back(shareJSON(l, std::nullopt, std::nullopt));
  c.JSON(200, http::Obj({{"shares", boost::json::value(std::move(out))}}));
}

void Handler::Delete(http::Context& c) {
  const std::string_view text = c.Param("id");
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) return c.Error(404, kNotFound);
  auto removed = links_.Delete(auth::CurrentUserID(c), id);
  if (!removed) return c.Error(500, removed.error().message());
  if (!*removed) return c.Error(404, kNotFound);
  c.Status(204);
}

std::optional<Link> Handler::findLink(http::Context& c) {
  const std::string_view token = c.Param("token");
  if (token.empty() || token.size() > kMaxTokenLength) {
    c.Error(404, kNotFound);
    return std::nullopt;
  }
  auto found = links_.FindUsable(auth::HashToken(token), nowMillis());
  if (!found) {
    c.Error(500, found.error().message());
    return std::nullopt;
  }
  if (!*found) {
    c.Error(404, kNotFound);
    return std::nullopt;
  }
  return std::move(**found);
}

std::optional<Handler::Opened> Handler::open(http::Context& c) {
  auto link = findLink(c);
  if (!link) return std::nullopt;
  if (!link->PasswordHash.empty()) {
    auto id = auth::ParseShareTicket(secret_, c.DefaultQuery("ticket", ""));
    if (!id || *id != link->ID) {
      c.Error(401, kPasswordRequired);
      return std::nullopt;
    }
  }
  // Cleaned on its own first: whatever the visitor sends stays below the
  // link's path.
  Opened o;
  o.rel = file::cleanRelativePath(c.DefaultQuery("path", ""));
  o.path = o.rel.empty() ? link->Path : link->Path + "/" + o.rel;
  o.link = std::move(*link);
  return o;
}

void Handler::Info(http::Context& c) {
  auto o = open(c);
  if (!o) return;
  const Context ctx = c.Ctx();
  auto obj = store_.Get(ctx, o->link.UserID, o->path);
  if (!obj) {
    if (obj.error().Is(storage::ErrNotFound)) return c.Error(404, "file not found");
    return c.Error(file::storageErrorStatus(obj.error()), obj.error().message());
  }
  (void)obj->Stream->Close();
  const storage::FileInfo& info = obj->Info;
  boost::json::array entries;
  if (info.IsDir) {
    // The folder exists (just opened), so listing it creates nothing.
    auto infos = store_.List(ctx, o->link.UserID, o->path);
    if (!infos) return c.Error(file::storageErrorStatus(infos.error()), infos.error().message());
    entries.reserve(infos->size());
    for (const storage::FileInfo& child : *infos) {
      // A symbolic link is never served to a visitor (nor put in the
      // folder's archive), so it is not shown either: its name may say
      // where it leads.
      if (child.IsLink) continue;
      entries.push_back(file::fileEntry(child, file::joinClean(o->rel, child.Name)));
    }
  }
  boost::json::object out;
  out["name"] = lastElement(o->path);
  out["is_dir"] = info.IsDir;
  out["size"] = info.Size;
  out["entries"] = std::move(entries);
  c.JSON(200, out);
}

void Handler::Download(http::Context& c) {
  auto o = open(c);
  if (!o) return;
  files_.serveFile(c, o->link.UserID, o->path, showsInline(lastElement(o->path)));
}

void Handler::Archive(http::Context& c) {
  auto o = open(c);
  if (!o) return;
  files_.serveArchive(c, o->link.UserID, {o->path});
}

void Handler::Unlock(http::Context& c) {
  auto link = findLink(c);
  if (!link) return;
  std::string password;
  http::Binder binder;
  binder.String("Password", "password", &password, http::Rules().Required());
  if (auto s = http::BindJSON(c.Req(), binder); !s) return c.Error(400, s.error().message());

  // Failures count per link and address; a right password is forgiven, so
  // only guessing runs into the limit.
  const std::string key = std::to_string(link->ID) + "|" + c.ClientIP();
  if (!unlockLimiter_.Allow(key)) return c.Error(429, auth::kTooManyRequests);
  if (!link->PasswordHash.empty() && !auth::CheckPassword(link->PasswordHash, password)) {
    return c.Error(401, "invalid password");
  }
  unlockLimiter_.Forgive(key);
  auto ticket = auth::GenerateShareTicket(secret_, link->ID);
  if (!ticket) return c.Error(500, "failed to create share ticket");
  c.JSON(200, http::Obj({{"ticket", boost::json::value(*ticket)}}));
}

}  // namespace orventa::share
