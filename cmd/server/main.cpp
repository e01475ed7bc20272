// Orventa: start-up, serving and graceful shutdown of the whole server.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <openssl/crypto.h>

#include "cmd/server/app.h"
#include "internal/common/fs.h"
#include "internal/common/log.h"
#include "internal/common/path.h"
#include "internal/config/config.h"
#include "internal/config/connection_settings.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/meta/db.h"
#include "internal/meta/migrations.h"

namespace orventa::server {
namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(10);

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Every connection is a descriptor: take all the system allows this process.
// Returns the soft limit in force afterwards.
std::uint64_t raiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? (1u << 20) : static_cast<std::uint64_t>(rl.rlim_cur);
}

http::ServerLimits serverLimits(const config::ConnectionSettings& s, std::uint64_t descriptor_limit) {
  http::ServerLimits l;
  l.head_timeout = s.HeaderTimeout;
  l.idle_timeout = s.IdleTimeout;
  l.body_timeout = s.BodyTimeout;
  l.write_timeout = s.WriteTimeout;
  l.max_connections = s.MaxConnections != 0 ? s.MaxConnections : config::DefaultMaxConnections(descriptor_limit);
  l.max_workers = s.MaxWorkers;
  l.max_requests_per_address = config::RequestsPerAddress(s);
  return l;
}

// Blocks until one of the signals in set is pending and takes it.
void waitForSignal(const sigset_t& set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

[[noreturn]] void run(const sigset_t& signals) {
  App app;

  app.cfg = config::Load();
  if (auto st = app.cfg.Validate(); !st) log::Fatalf("invalid configuration: {}", st.error());
  const auto connection_settings = config::LoadConnectionSettings();
  if (!connection_settings) log::Fatalf("invalid configuration: {}", connection_settings.error());
  const std::uint64_t descriptor_limit = raiseDescriptorLimit();

  if (auto st = fs::MkdirAll(app.cfg.DataDir, 0755); !st) log::Fatalf("failed to create data dir: {}", st.error());

  auto db = meta::DB::Open(app.cfg.DBPath);
  if (!db) log::Fatalf("failed to open database: {}", db.error());
  app.db = std::move(*db);

  if (auto st = meta::Migrate(*app.db); !st) log::Fatalf("failed to migrate database: {}", st.error());

  app.filesRoot = path::Join(app.cfg.DataDir, "files");
  app.thumbnailDir = path::Join(app.cfg.DataDir, "cache", "thumbnails");
  if (auto st = InitStorage(app); !st) log::Fatalf("failed to init storage: {}", st.error());

  http::Router::Options options;
  options.release_mode = app.cfg.IsProduction();
  // A busy server writes its access lines many at a time.
  options.access_log_delay = std::chrono::milliseconds(100);

  BuildServices(app);

  // The router writes the access log and recovers from failing handlers
  // around every route and the fallback.
  http::Router router(options);
  RegisterRoutes(router, app);
  if (auto st = RegisterWebClient(router, app); !st) log::Fatalf("failed to register web assets: {}", st.error());

  auto server = std::make_unique<http::Server>(
      ":" + app.cfg.Port, [&router](http::Request& req, http::ResponseWriter& w) { router.ServeHTTP(req, w); },
      serverLimits(*connection_settings, descriptor_limit),
      [&router](std::string_view method, std::string_view target) { return router.Instant(method, target); });

  std::thread serving([&] {
    log::Printf("Orventa starting on :{}", app.cfg.Port);
    log::Printf("Database initialized at {}", app.cfg.DBPath);
    log::Printf("Files root: {}", app.filesRoot);
    log::Printf("WebDAV endpoint: http://<host>:{}/webdav/", app.cfg.Port);
    if (auto st = server->ListenAndServe(); !st && !st.error().Is(http::ErrServerClosed)) {
      log::Fatalf("server error: {}", st.error());
    }
  });

  waitForSignal(signals);
  // Later signals stay blocked and pending: they neither cut the shutdown
  // short nor start it again.
  log::Printf("shutting down...");
  const Status shutdown = server->Shutdown(kShutdownDeadline);
  if (!shutdown) log::Printf("shutdown error: {}", shutdown.error());
  log::Printf("bye");

  serving.join();  // ListenAndServe returns as soon as the shutdown began
  router.FlushAccessLog();
  // With every request done the server can go before the database; a
  // request still running past the deadline keeps its server to the end.
  if (shutdown) server.reset();
  // The media indexer's background work is cancelled (it only has to notice,
  // nothing is finished): it must not touch the database, or objects that
  // end with the process, once those are gone.
  app.media->StopMediaIndex();
  app.noteIndexer->Stop();
  app.db->Close();
  // The shared objects are not torn down under requests that may still be
  // running: the process ends here.
  std::exit(0);
}

}  // namespace
}  // namespace orventa::server

int main(int argc, char** argv) {
  // Few malloc arenas: with one per busy thread (up to eight per core) the
  // free memory of every arena is kept apart and the resident size climbs
  // to the sum of their peaks. MALLOC_ARENA_MAX in the environment wins.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  // The process ends with std::exit while request threads may still run;
  // OpenSSL's exit handler would free the state those threads hold (and
  // leave what it cannot reach as leaks), so it is never registered.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // Without arguments the program is the server; one command runs instead.
  if (argc > 1) {
    if (std::string_view(argv[1]) == "migrate-storage" && argc == 2) return orventa::server::RunMigrateStorage();
    std::fprintf(stderr, "usage: %s [migrate-storage]\n", argv[0]);
    return 2;
  }
  // Before any thread exists, so every thread inherits the mask and the
  // signals are only ever taken by the main thread's wait.
  const sigset_t signals = orventa::server::shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  orventa::server::run(signals);
}
