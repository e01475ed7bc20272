// The share link routes: an owner's /api/shares (behind request
// authentication) and the visitors' /api/public/shares/:token (no account,
// no cookie: the token, and for a link with a password a ticket from
// unlock, are the only credentials).
//
// Every path a visitor names is cleaned on its own (no "..", "\" or
// encoding can climb above it) and then put below the link's path; the
// storage refuses symbolic links on the way. Files and archives go out
// through the file routes' own serving code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/auth/ratelimit.h"
#include "internal/file/handler.h"
#include "internal/http/context.h"
#include "internal/share/repository.h"
#include "internal/storage/storage.h"

namespace orventa::share {

// Password attempts per link and client address per minute.
inline constexpr int kUnlockAttemptsPerMinute = 10;

class Handler {
 public:
  // secret signs the unlock tickets; publicURL is the configured address
  // of the web client (config::kDefaultPublicURL when none was set).
  Handler(Repository& links, file::Handler& files, storage::StorageBackend& store, std::string secret,
          std::string publicURL);

  // POST /api/shares {"path", "expires_at", "password"}
  void Create(http::Context& c);
  // GET /api/shares
  void List(http::Context& c);
  // DELETE /api/shares/:id
  void Delete(http::Context& c);

  // GET /api/public/shares/:token?path=&ticket=
  void Info(http::Context& c);
  // GET /api/public/shares/:token/download?path=&ticket=
  void Download(http::Context& c);
  // GET /api/public/shares/:token/archive?path=&ticket=
  void Archive(http::Context& c);
  // POST /api/public/shares/:token/unlock {"password"}
  void Unlock(http::Context& c);

 private:
  // What a visitor's request opens: the link and the path in the owner's
  // tree. nullopt once the error was answered.
  struct Opened {
    Link link;
    std::string rel;   // below the link's path, cleaned ("" for the link's own item)
    std::string path;  // in the owner's tree
  };
  std::optional<Opened> open(http::Context& c);
  // The usable link of the request's token, or nullopt once 404 was answered.
  std::optional<Link> findLink(http::Context& c);
  // The start of a link's address: the configured one, else the address the
  // request came to.
  std::string baseURL(http::Context& c) const;

  Repository& links_;
  file::Handler& files_;
  storage::StorageBackend& store_;
  std::string secret_;
  std::string publicURL_;
  auth::RateLimiter unlockLimiter_{kUnlockAttemptsPerMinute};
};

}  // namespace orventa::share
