#include <boost/json/value.hpp>

#include "cmd/server/app.h"
#include "internal/http/bind.h"
#include "internal/http/context.h"
#include "internal/http/json.h"
#include "internal/webdav/webdav.h"

namespace orventa::server {
namespace {

// Liveness only: touches nothing else, not even the database.
void healthz(http::Context& c) { c.JSON(200, http::Obj({{"status", "ok"}})); }

// A route handler calling one method of a long-lived handler set.
template <typename H>
http::HandlerFunc handlerOf(H& h, void (H::*method)(http::Context&)) {
  return [&h, method](http::Context& c) { (h.*method)(c); };
}

// Request bodies the routes take in: 64 KiB fits accounts and the other
// small JSON bodies (and routes that take none); a note has no length limit
// of its own and needs a login, so its routes keep the JSON binder's 32 MiB;
// uploads and WebDAV stream their bodies to disk.
constexpr http::BodyLimit kSmallBody = http::BodyLimit::Buffered(64u << 10);
constexpr http::BodyLimit kNoteJSON = http::BodyLimit::Buffered(http::kMaxJSONBody);
constexpr http::BodyLimit kStreamed = http::BodyLimit::Streamed();

// A filter of a new RateLimiter of its own, kept alive by the App.
http::HandlerFunc limited(App& app, int perMinute) {
  app.rateLimiters.push_back(std::make_unique<auth::RateLimiter>(perMinute));
  return app.rateLimiters.back()->Handler();
}

}  // namespace

void RegisterRoutes(http::Router& router, App& app) {
  router.HandleInstant("GET", "/healthz", {healthz}, kSmallBody);
  file::Handler& files = *app.files;
  // The stream route carries its own credential, a stream ticket.
  router.Handle("GET", "/api/files/stream", {handlerOf(files, &file::Handler::Stream)}, kSmallBody);
  router.Handle("HEAD", "/api/files/stream", {handlerOf(files, &file::Handler::Stream)}, kSmallBody);
  // The routes of accounts, notes, files and WebDAV follow here, in the
  // order of the route table.

  auth::Handler& accounts = *app.authHandler;
  const auth::Middleware& mw = *app.authMiddleware;
  http::RouteGroup session = router.Group("/api/auth");
  session.GET("/registration", {handlerOf(accounts, &auth::Handler::RegistrationStatus)}, kSmallBody);
  session.POST("/register", {limited(app, 5), handlerOf(accounts, &auth::Handler::Register)}, kSmallBody);
  session.POST("/login", {limited(app, 10), handlerOf(accounts, &auth::Handler::Login)}, kSmallBody);
  session.POST("/forgot-password", {limited(app, 5), handlerOf(accounts, &auth::Handler::ForgotPassword)},
               kSmallBody);
  session.POST("/reset-password", {limited(app, 5), handlerOf(accounts, &auth::Handler::ResetPassword)},
               kSmallBody);
  session.POST("/refresh", {handlerOf(accounts, &auth::Handler::Refresh)}, kSmallBody);
  session.POST("/logout", {handlerOf(accounts, &auth::Handler::Logout)}, kSmallBody);
  session.GET("/me", {mw.RequireAuth(), handlerOf(accounts, &auth::Handler::Me)}, kSmallBody);
  session.POST("/password",
               {limited(app, 10), mw.RequireAuth(), handlerOf(accounts, &auth::Handler::ChangePassword)},
               kSmallBody);
  session.GET("/password-status", {mw.RequireAuth(), handlerOf(accounts, &auth::Handler::PasswordStatus)},
              kSmallBody);
  session.GET("/sessions", {mw.RequireAuth(), handlerOf(accounts, &auth::Handler::ListSessions)}, kSmallBody);
  session.DELETE("/sessions/:id", {mw.RequireAuth(), handlerOf(accounts, &auth::Handler::EndSession)}, kSmallBody);

  http::RouteGroup admin = router.Group("/api/admin/users", {mw.RequireAuth(), mw.RequireAdmin()});
  admin.GET("", {handlerOf(accounts, &auth::Handler::ListUsers)}, kSmallBody);
  admin.PATCH("/:id", {handlerOf(accounts, &auth::Handler::UpdateUser)}, kSmallBody);
  admin.POST("", {handlerOf(accounts, &auth::Handler::CreateUser)}, kSmallBody);
  admin.POST("/:id/reset-password", {handlerOf(accounts, &auth::Handler::ResetUserPassword)}, kSmallBody);
  admin.DELETE("/:id", {handlerOf(accounts, &auth::Handler::DeleteUser)}, kSmallBody);
  router.Group("/api/admin", {mw.RequireAuth(), mw.RequireAdmin()})
      .GET("/usage", {handlerOf(accounts, &auth::Handler::Usage)}, kSmallBody);

  note::Handler& notes = *app.noteHandler;
  http::RouteGroup noteRoutes = router.Group("/api/notes", {mw.RequireAuth()});
  noteRoutes.GET("", {handlerOf(notes, &note::Handler::List)}, kSmallBody);
  noteRoutes.POST("", {handlerOf(notes, &note::Handler::Create)}, kNoteJSON);
  noteRoutes.GET("/search", {handlerOf(notes, &note::Handler::Search)}, kSmallBody);
  noteRoutes.GET("/:id", {handlerOf(notes, &note::Handler::Get)}, kSmallBody);
  noteRoutes.PUT("/:id", {handlerOf(notes, &note::Handler::Update)}, kNoteJSON);
  noteRoutes.DELETE("/:id", {handlerOf(notes, &note::Handler::Delete)}, kSmallBody);

  media::Handler& photos = *app.media;
  http::RouteGroup fileRoutes = router.Group("/api/files", {mw.RequireAuth()});
  fileRoutes.GET("/list", {handlerOf(files, &file::Handler::List)}, kSmallBody);
  fileRoutes.GET("/media", {handlerOf(photos, &media::Handler::Media)}, kSmallBody);
  fileRoutes.GET("/thumbnail", {handlerOf(photos, &media::Handler::Thumbnail)}, kSmallBody);
  fileRoutes.GET("/stream-ticket", {handlerOf(files, &file::Handler::StreamTicket)}, kSmallBody);
  fileRoutes.POST("/upload", {handlerOf(files, &file::Handler::Upload)}, kStreamed);
  fileRoutes.POST("/upload/init", {handlerOf(files, &file::Handler::InitChunkUpload)}, kSmallBody);
  fileRoutes.POST("/upload/chunk", {handlerOf(files, &file::Handler::UploadChunk)}, kStreamed);
  fileRoutes.POST("/upload/complete", {handlerOf(files, &file::Handler::CompleteChunkUpload)}, kSmallBody);
  fileRoutes.DELETE("/upload/session", {handlerOf(files, &file::Handler::CancelChunkUpload)}, kSmallBody);
  fileRoutes.GET("/download", {handlerOf(files, &file::Handler::Download)}, kSmallBody);
  fileRoutes.DELETE("/delete", {handlerOf(files, &file::Handler::Delete)}, kSmallBody);
  fileRoutes.POST("/mkdir", {handlerOf(files, &file::Handler::Mkdir)}, kSmallBody);
  fileRoutes.POST("/move", {handlerOf(files, &file::Handler::Move)}, kSmallBody);
  fileRoutes.POST("/copy", {handlerOf(files, &file::Handler::Copy)}, kSmallBody);
  fileRoutes.GET("/search", {handlerOf(files, &file::Handler::Search)}, kSmallBody);
  fileRoutes.POST("/backup/prepare", {handlerOf(photos, &media::Handler::PrepareBackup)}, kSmallBody);
  fileRoutes.POST("/backup/complete", {handlerOf(photos, &media::Handler::CompleteBackup)}, kSmallBody);
  fileRoutes.GET("/backup/status", {handlerOf(photos, &media::Handler::BackupStatus)}, kSmallBody);
  fileRoutes.GET("/archive", {handlerOf(files, &file::Handler::Archive)}, kSmallBody);

  // Share links: the owner's routes, then the visitors', which take no
  // account and no cookie (the token and, for a link with a password, a
  // ticket from unlock are the credentials).
  share::Handler& shares = *app.shares;
  http::RouteGroup ownShares = router.Group("/api/shares", {mw.RequireAuth()});
  ownShares.POST("", {handlerOf(shares, &share::Handler::Create)}, kSmallBody);
  ownShares.GET("", {handlerOf(shares, &share::Handler::List)}, kSmallBody);
  ownShares.DELETE("/:id", {handlerOf(shares, &share::Handler::Delete)}, kSmallBody);
  http::RouteGroup publicShares = router.Group("/api/public/shares");
  publicShares.GET("/:token", {handlerOf(shares, &share::Handler::Info)}, kSmallBody);
  publicShares.GET("/:token/download", {handlerOf(shares, &share::Handler::Download)}, kSmallBody);
  publicShares.GET("/:token/archive", {handlerOf(shares, &share::Handler::Archive)}, kSmallBody);
  publicShares.POST("/:token/unlock", {handlerOf(shares, &share::Handler::Unlock)}, kSmallBody);

  // WebDAV checks HTTP Basic credentials itself, for every method.
  http::HandlerFunc dav = webdav::WebDAVHandler(*app.storage, *app.observers, *app.users);
  http::RouteGroup davRoutes = router.Group("");
  davRoutes.Any("/webdav", {dav}, kStreamed);
  davRoutes.Any("/webdav/*path", {dav}, kStreamed);
}

}  // namespace orventa::server
