// Files leaving the server: downloads, stream tickets and ticketed streams.
#include <boost/json/value.hpp>

#include "internal/auth/identity.h"
#include "internal/auth/jwt.h"
#include "internal/file/handler.h"
#include "internal/file/stored_content.h"
#include "internal/http/content.h"
#include "internal/http/json.h"
#include "internal/http/mime.h"

namespace orventa::file {

namespace {

// Turns the storage's nanosecond modification time into the whole seconds ServeStored expects.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

void Handler::serveFile(http::Context& c, std::int64_t user, std::string_view path, bool inlineDisposition) {
  // These checks also guard ticketed streams, whose path comes from the ticket's claims rather
  // than the query.
  if (path.empty()) return c.Error(400, "path is required");
  if (isReservedPath(path)) return c.Error(400, "invalid path");

  auto obj = store.Get(c.Ctx(), user, path);
  if (!obj) {
    // A missing file is a plain 404; other storage errors get the status storageErrorStatus maps
    // them to, with the storage's own message.
    if (obj.error().Is(storage::ErrNotFound)) return c.Error(404, "file not found");
    return c.Error(storageErrorStatus(obj.error()), obj.error().message());
  }
  const storage::FileInfo& info = obj->Info;
  if (info.IsDir) return c.Error(400, "path is a folder");

  auto& h = c.Writer().Header();
  // "inline" lets the browser display the file (streams, and downloads with inline=1);
  // "attachment" makes it save the file under info.Name.
  h.Set("Content-Disposition", http::ContentDisposition(inlineDisposition ? "inline" : "attachment", info.Name));
  std::string ctype = http::TypeByExtension(http::Ext(info.Name));
  h.Set("Content-Type", ctype.empty() ? "application/octet-stream" : ctype);
  // The content is the user's, served on our own origin: a stored page or
  // picture with script must not run as the web client (a stream URL can be
  // handed to anyone). Images, audio and video still show inline.
  h.Set("Content-Security-Policy", "sandbox");
  // Keeps browsers from reading a different type out of the bytes than the Content-Type set above.
  h.Set("X-Content-Type-Options", "nosniff");

  storage::File& f = *obj->Stream;
  std::int64_t secs = info.ModTime / kNanosPerSecond;
  // Floor division for times before the epoch: -1,500,000,000 ns truncates to -1, and the nonzero
  // remainder moves it to -2, the second that instant falls in.
  if (info.ModTime < 0 && info.ModTime % kNanosPerSecond != 0) --secs;
  ServeStored(c.Req(), c.Writer(), f, info.Name, info.Size, secs);
  (void)f.Close();
}

void Handler::Download(http::Context& c) {
  const std::string path = c.DefaultQuery("path", "");
  // Only the exact value "1" asks for inline display; a missing or other value downloads as an
  // attachment.
  serveFile(c, auth::CurrentUserID(c), path, c.Query("inline") == std::optional<std::string>("1"));
}

void Handler::StreamTicket(http::Context& c) {
  const std::int64_t user = auth::CurrentUserID(c);
  const std::string path = c.DefaultQuery("path", "");
  if (path.empty()) return c.Error(400, "path is required");
  if (isReservedPath(path)) return c.Error(400, "invalid path");

  // Without an account store a ticket could not later be checked against the account, so none is
  // issued.
  if (streamUsers == nullptr) return c.Error(401, "account disabled or not found");
  auto account = streamUsers->GetByID(user);
  if (!account || account->Disabled) return c.Error(401, "account disabled or not found");

  // A storage failure keeps its own status, while a path that simply does not exist is a 404.
  auto exists = store.Exists(c.Ctx(), user, path);
  if (!exists) return c.Error(storageErrorStatus(exists.error()), exists.error().message());
  if (!*exists) return c.Error(404, "file not found");

  // The ticket binds user, path and the account's current token version; changing that version
  // makes every earlier ticket fail in Stream.
  auto ticket = auth::GenerateStreamToken(streamSecret, user, path, account->TokenVersion);
  if (!ticket) return c.Error(500, "failed to create stream ticket");
  // The ticket is escaped because it travels as a query value in the returned URL.
  c.JSON(200, http::Obj({{"url", boost::json::value("/api/files/stream?ticket=" + http::QueryEscape(*ticket))}}));
}

void Handler::Stream(http::Context& c) {
  const std::string ticket = c.DefaultQuery("ticket", "");
  // With no secret configured no ticket can be valid, so the request is refused before parsing.
  if (streamSecret.empty()) return c.Error(401, "invalid or expired stream ticket");
  auto claims = auth::ParseStreamToken(streamSecret, ticket);
  if (!claims) return c.Error(401, "invalid or expired stream ticket");

  if (streamUsers == nullptr) return c.Error(401, "account disabled or stream ticket expired");
  auto account = streamUsers->GetByID(claims->UserID);
  // Disabling the account or changing its token version revokes tickets already handed out, even
  // unexpired ones.
  if (!account || account->Disabled || account->TokenVersion != claims->TokenVersion) {
    return c.Error(401, "account disabled or stream ticket expired");
  }
  // The user comes from the ticket, not from a session, so the URL alone authorises the stream,
  // always served inline.
  serveFile(c, claims->UserID, claims->Path, true);
}

}  // namespace orventa::file
