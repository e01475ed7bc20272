// Files leaving the server: downloads, stream tickets and ticketed streams.
#include <boost/json/value.hpp>

#include "internal/auth/identity.h"
#include "internal/auth/jwt.h"
#include "internal/file/handler.h"
#include "internal/http/content.h"
#include "internal/http/json.h"
#include "internal/http/mime.h"

namespace orventa::file {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Random access over an open stored file. Bytes go out through the file's
// descriptor (zero-copy) when it has one.
class StoredContent final : public http::ContentSource {
 public:
  StoredContent(storage::File& f, std::uint64_t size) : f_(f), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  int Fd() const override { return f_.LocalFd(); }
  Result<std::size_t> ReadAt(std::uint64_t offset, char* buf, std::size_t n) override {
    if (auto pos = f_.Seek(static_cast<std::int64_t>(offset), SEEK_SET); !pos) return Fail(pos.error());
    return f_.Read(buf, n);
  }

 private:
  storage::File& f_;
  std::uint64_t size_;
};

// Sends a stream that cannot seek as it comes, whole.
void sendWhole(http::ResponseWriter& w, storage::File& f, std::int64_t size) {
  w.Header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  std::vector<char> buf(1 << 20);
  std::int64_t left = size;
  while (left > 0) {
    auto n = f.Read(buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size())));
    if (!n || *n == 0) return;
    if (!w.Write(std::string_view(buf.data(), *n))) return;
    left -= static_cast<std::int64_t>(*n);
  }
}

}  // namespace

void Handler::serveFile(http::Context& c, std::int64_t user, std::string_view path, bool inlineDisposition) {
  if (path.empty()) return c.Error(400, "path is required");
  if (isReservedPath(path)) return c.Error(400, "invalid path");

  auto obj = store.Get(requestContext(c), user, path);
  if (!obj) {
    if (obj.error().Is(storage::ErrNotFound)) return c.Error(404, "file not found");
    return c.Error(storageErrorStatus(obj.error()), obj.error().message());
  }
  const storage::FileInfo& info = obj->Info;
  if (info.IsDir) return c.Error(400, "path is a folder");

  auto& h = c.Writer().Header();
  h.Set("Content-Disposition", http::ContentDisposition(inlineDisposition ? "inline" : "attachment", info.Name));
  std::string ctype = http::TypeByExtension(http::Ext(info.Name));
  h.Set("Content-Type", ctype.empty() ? "application/octet-stream" : ctype);
  // The content is the user's, served on our own origin: a stored page or
  // picture with script must not run as the web client (a stream URL can be
  // handed to anyone). Images, audio and video still show inline.
  h.Set("Content-Security-Policy", "sandbox");
  h.Set("X-Content-Type-Options", "nosniff");

  storage::File& f = *obj->Stream;
  if (f.CanSeek()) {
    StoredContent src(f, static_cast<std::uint64_t>(info.Size));
    std::int64_t secs = info.ModTime / kNanosPerSecond;
    if (info.ModTime < 0 && info.ModTime % kNanosPerSecond != 0) --secs;
    http::ServeContent(c.Req(), c.Writer(), info.Name, secs, src);
  } else {
    sendWhole(c.Writer(), f, info.Size);
  }
  (void)f.Close();
}

void Handler::Download(http::Context& c) {
  const std::string path = c.DefaultQuery("path", "");
  serveFile(c, auth::CurrentUserID(c), path, c.Query("inline") == std::optional<std::string>("1"));
}

void Handler::StreamTicket(http::Context& c) {
  const std::int64_t user = auth::CurrentUserID(c);
  const std::string path = c.DefaultQuery("path", "");
  if (path.empty()) return c.Error(400, "path is required");
  if (isReservedPath(path)) return c.Error(400, "invalid path");

  if (streamUsers == nullptr) return c.Error(401, "account disabled or not found");
  auto account = streamUsers->GetByID(user);
  if (!account || account->Disabled) return c.Error(401, "account disabled or not found");

  auto exists = store.Exists(requestContext(c), user, path);
  if (!exists) return c.Error(storageErrorStatus(exists.error()), exists.error().message());
  if (!*exists) return c.Error(404, "file not found");

  auto ticket = auth::GenerateStreamToken(streamSecret, user, path, account->TokenVersion);
  if (!ticket) return c.Error(500, "failed to create stream ticket");
  c.JSON(200, http::Obj({{"url", boost::json::value("/api/files/stream?ticket=" + http::QueryEscape(*ticket))}}));
}

void Handler::Stream(http::Context& c) {
  const std::string ticket = c.DefaultQuery("ticket", "");
  if (streamSecret.empty()) return c.Error(401, "invalid or expired stream ticket");
  auto claims = auth::ParseStreamToken(streamSecret, ticket);
  if (!claims) return c.Error(401, "invalid or expired stream ticket");

  if (streamUsers == nullptr) return c.Error(401, "account disabled or stream ticket expired");
  auto account = streamUsers->GetByID(claims->UserID);
  if (!account || account->Disabled || account->TokenVersion != claims->TokenVersion) {
    return c.Error(401, "account disabled or stream ticket expired");
  }
  serveFile(c, claims->UserID, claims->Path, true);
}

}  // namespace orventa::file
