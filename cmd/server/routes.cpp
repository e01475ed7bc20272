#include <boost/json/value.hpp>

#include "cmd/server/app.h"
#include "internal/file/webdav.h"
#include "internal/http/context.h"
#include "internal/http/json.h"

namespace orventa::server {
namespace {

// Liveness only: touches nothing else, not even the database.
void healthz(http::Context& c) { c.JSON(200, http::Obj({{"status", "ok"}})); }

// A route handler calling one method of a long-lived handler set.
template <typename H>
http::HandlerFunc handlerOf(H& h, void (H::*method)(http::Context&)) {
  return [&h, method](http::Context& c) { (h.*method)(c); };
}

// A filter of a new RateLimiter of its own, kept alive by the App.
http::HandlerFunc limited(App& app, int perMinute) {
  app.rateLimiters.push_back(std::make_unique<auth::RateLimiter>(perMinute));
  return app.rateLimiters.back()->Handler();
}

}  // namespace

void RegisterRoutes(http::Router& router, App& app) {
  router.Handle("GET", "/healthz", {healthz});
  file::Handler& files = *app.files;
  // The stream route carries its own credential, a stream ticket.
  router.Handle("GET", "/api/files/stream", {handlerOf(files, &file::Handler::Stream)});
  router.Handle("HEAD", "/api/files/stream", {handlerOf(files, &file::Handler::Stream)});
  // The routes of accounts, notes, files and WebDAV follow here, in the
  // order of the route table.

  auth::Handler& accounts = *app.authHandler;
  const auth::Middleware& mw = *app.authMiddleware;
  http::RouteGroup session = router.Group("/api/auth");
  session.GET("/registration", {handlerOf(accounts, &auth::Handler::RegistrationStatus)});
  session.POST("/register", {limited(app, 5), handlerOf(accounts, &auth::Handler::Register)});
  session.POST("/login", {limited(app, 10), handlerOf(accounts, &auth::Handler::Login)});
  session.POST("/forgot-password", {limited(app, 5), handlerOf(accounts, &auth::Handler::ForgotPassword)});
  session.POST("/reset-password", {limited(app, 5), handlerOf(accounts, &auth::Handler::ResetPassword)});
  session.POST("/refresh", {handlerOf(accounts, &auth::Handler::Refresh)});
  session.POST("/logout", {handlerOf(accounts, &auth::Handler::Logout)});
  session.GET("/me", {mw.RequireAuth(), handlerOf(accounts, &auth::Handler::Me)});

  http::RouteGroup admin = router.Group("/api/admin/users", {mw.RequireAuth(), mw.RequireAdmin()});
  admin.GET("", {handlerOf(accounts, &auth::Handler::ListUsers)});
  admin.PATCH("/:id", {handlerOf(accounts, &auth::Handler::UpdateUser)});

  note::Handler& notes = *app.noteHandler;
  http::RouteGroup noteRoutes = router.Group("/api/notes", {mw.RequireAuth()});
  noteRoutes.GET("", {handlerOf(notes, &note::Handler::List)});
  noteRoutes.POST("", {handlerOf(notes, &note::Handler::Create)});
  noteRoutes.GET("/search", {handlerOf(notes, &note::Handler::Search)});
  noteRoutes.GET("/:id", {handlerOf(notes, &note::Handler::Get)});
  noteRoutes.PUT("/:id", {handlerOf(notes, &note::Handler::Update)});
  noteRoutes.DELETE("/:id", {handlerOf(notes, &note::Handler::Delete)});

  http::RouteGroup fileRoutes = router.Group("/api/files", {mw.RequireAuth()});
  fileRoutes.GET("/list", {handlerOf(files, &file::Handler::List)});
  fileRoutes.GET("/media", {handlerOf(files, &file::Handler::Media)});
  fileRoutes.GET("/thumbnail", {handlerOf(files, &file::Handler::Thumbnail)});
  fileRoutes.GET("/stream-ticket", {handlerOf(files, &file::Handler::StreamTicket)});
  fileRoutes.POST("/upload", {handlerOf(files, &file::Handler::Upload)});
  fileRoutes.POST("/upload/init", {handlerOf(files, &file::Handler::InitChunkUpload)});
  fileRoutes.POST("/upload/chunk", {handlerOf(files, &file::Handler::UploadChunk)});
  fileRoutes.POST("/upload/complete", {handlerOf(files, &file::Handler::CompleteChunkUpload)});
  fileRoutes.DELETE("/upload/session", {handlerOf(files, &file::Handler::CancelChunkUpload)});
  fileRoutes.GET("/download", {handlerOf(files, &file::Handler::Download)});
  fileRoutes.DELETE("/delete", {handlerOf(files, &file::Handler::Delete)});
  fileRoutes.POST("/mkdir", {handlerOf(files, &file::Handler::Mkdir)});
  fileRoutes.POST("/backup/prepare", {handlerOf(files, &file::Handler::PrepareBackup)});
  fileRoutes.POST("/backup/complete", {handlerOf(files, &file::Handler::CompleteBackup)});
  fileRoutes.GET("/backup/status", {handlerOf(files, &file::Handler::BackupStatus)});

  // WebDAV checks HTTP Basic credentials itself, for every method.
  http::HandlerFunc dav = file::WebDAVHandler(app.filesRoot, *app.users);
  http::RouteGroup davRoutes = router.Group("");
  davRoutes.Any("/webdav", {dav});
  davRoutes.Any("/webdav/*path", {dav});
}

}  // namespace orventa::server
