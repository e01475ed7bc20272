#include "cmd/server/app.h"
#include "internal/common/log.h"
#include "internal/common/path.h"
#include "internal/storage/s3_storage.h"

namespace orventa::server {

namespace {

// How long start-up waits for the bucket to answer.
constexpr std::chrono::seconds kBucketCheckTimeout{15};
// How long start-up spends on the uploads an earlier run left.
constexpr std::chrono::seconds kLeftUploadsTimeout{60};

}  // namespace

Status InitStorage(App& app) {
  if (app.cfg.Storage == "s3") {
    s3::Options opts;
    opts.Endpoint = app.cfg.S3Endpoint;
    opts.Bucket = app.cfg.S3Bucket;
    opts.AccessKey = app.cfg.S3AccessKey;
    opts.SecretKey = app.cfg.S3SecretKey;
    opts.Region = app.cfg.S3Region;
    // Form parts spool on the local disk on their way to the bucket.
    auto store = storage::NewS3Storage(Context::Background().WithTimeout(kBucketCheckTimeout), std::move(opts),
                                       app.cfg.S3Prefix, path::Join(app.cfg.DataDir, "cache", "spool"));
    if (!store) return Fail(store.error());
    // Folder moves a crash cut short are finished before anyone sees them.
    (*store)->SetJournal(app.db.get());
    if (auto st = (*store)->ResumeMoves(Context::Background()); !st) return st;
    // So are folder copies: none is left half made.
    if (auto st = (*store)->SettleCopies(Context::Background()); !st) return st;
    // Parts of uploads a crash cut short are kept by the store until
    // aborted. A store that cannot list them still serves files.
    auto aborted = (*store)->AbortLeftUploads(Context::Background().WithTimeout(kLeftUploadsTimeout));
    if (!aborted) {
      log::Printf("storage: uploads left by an earlier run stay: {}", aborted.error());
    } else if (*aborted > 0) {
      log::Printf("storage: uploads left by an earlier run aborted: {}", *aborted);
    }
    app.storage = std::move(*store);
    return Ok();
  }
  auto store = storage::NewLocalStorage(app.filesRoot);
  if (!store) return Fail(store.error());
  app.storage = std::move(*store);
  return Ok();
}

}  // namespace orventa::server
