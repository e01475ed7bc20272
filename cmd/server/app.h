// The objects start-up builds once and shares with every request thread
// until the process ends, and the start-up steps that fill them. Each step
// lives in its own file so the domains can be wired in one place each.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/auth/handler.h"
#include "internal/auth/middleware.h"
#include "internal/auth/ratelimit.h"
#include "internal/common/error.h"
#include "internal/config/config.h"
#include "internal/file/handler.h"
#include "internal/file/name_index.h"
#include "internal/http/router.h"
#include "internal/media/handler.h"
#include "internal/meta/db.h"
#include "internal/note/handler.h"
#include "internal/note/repository.h"
#include "internal/share/handler.h"
#include "internal/share/repository.h"
#include "internal/storage/local.h"
#include "internal/user/account_data.h"
#include "internal/user/repository.h"

namespace orventa::server {

struct App {
  config::Config cfg;
  std::unique_ptr<meta::DB> db;
  std::string filesRoot;     // DataDir/files: the users' file trees
  std::string thumbnailDir;  // DataDir/cache/thumbnails: made by the media indexer

  // Storage backend, repositories, handler sets, middleware and background
  // workers are added below as their domains are wired in.
  std::unique_ptr<storage::LocalStorage> storage;
  std::unique_ptr<user::Repository> users;
  std::unique_ptr<note::Repository> notes;
  std::unique_ptr<auth::Handler> authHandler;
  std::unique_ptr<auth::Middleware> authMiddleware;
  std::unique_ptr<note::Handler> noteHandler;
  // The photo, thumbnail and backup routes' handler set with the media
  // indexer inside, and the file routes' handler set that reports to it.
  std::unique_ptr<media::Handler> media;
  std::unique_ptr<file::Handler> files;
  // Everyone told of the changes the file routes and WebDAV make to a
  // user's tree (the media indexer first).
  std::unique_ptr<file::StoreObservers> observers;
  // The index of file and folder names behind the name search.
  std::unique_ptr<file::NameIndex> names;
  // Share links: their rows and the owner's and visitors' routes.
  std::unique_ptr<share::Repository> shareLinks;
  std::unique_ptr<share::Handler> shares;
  // The per-user folders beside the file trees (notes, thumbnails) and the
  // component that measures and removes an account's stored data.
  std::vector<std::unique_ptr<storage::LocalStorage>> accountTrees;
  std::unique_ptr<user::AccountData> accountData;
  // One per rate-limited route, made while the routes are registered.
  std::vector<std::unique_ptr<auth::RateLimiter>> rateLimiters;
};

// The files root and the storage backend on it (storage.cpp).
Status InitStorage(App& app);

// Repositories, handler sets, the authentication middleware and the media
// indexer, in dependency order (services.cpp).
void BuildServices(App& app);

// The route table with its middleware chains and the WebDAV mount
// (routes.cpp).
void RegisterRoutes(http::Router& router, App& app);

// The fallback for every request no route matches (web_client.cpp).
Status RegisterWebClient(http::Router& router, App& app);

}  // namespace orventa::server
