// "orventa migrate-storage": copies every user's tree from the local disk
// into the configured bucket, a few files at a time, verifying each object
// by size and SHA-256 read back from the store. A run can be repeated:
// files recorded as verified (same size and time as now, object still
// there) are skipped.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/server/app.h"
#include "internal/common/format.h"
#include "internal/common/path.h"
#include "internal/meta/migrations.h"
#include "internal/storage/s3_storage.h"

namespace orventa::server {

namespace {

// SHA-256 of everything read through it.
class HashingReader final : public Reader {
 public:
  explicit HashingReader(Reader& in) : in_(in), md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr); }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = in_.Read(buf, n);
    if (got && *got > 0) {
      EVP_DigestUpdate(md_.get(), buf, *got);
      bytes_ += static_cast<std::int64_t>(*got);
    }
    return got;
  }
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md_.get(), out, &n);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned int i = 0; i < n; ++i) {
      s.push_back(kHex[out[i] >> 4]);
      s.push_back(kHex[out[i] & 15]);
    }
    return s;
  }
  std::int64_t Bytes() const { return bytes_; }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  Reader& in_;
  std::unique_ptr<EVP_MD_CTX, Free> md_;
  std::int64_t bytes_ = 0;
};

// Reads the object back whole; its size and SHA-256.
Result<std::pair<std::int64_t, std::string>> readBack(const Context& ctx, storage::StorageBackend& store,
                                                      std::int64_t user, const std::string& rel) {
  auto obj = store.Get(ctx, user, rel);
  if (!obj) return Fail(obj.error());
  HashingReader h(*obj->Stream);
  std::vector<char> buf(1u << 20);
  for (;;) {
    auto got = h.Read(buf.data(), buf.size());
    if (!got) return Fail(got.error());
    if (*got == 0) break;
  }
  return std::make_pair(h.Bytes(), h.Hex());
}

// Files copied at once.
constexpr std::size_t kMigrateThreads = 4;

std::string mib(std::int64_t bytes) { return Format("{}", (bytes + (1 << 19)) >> 20); }

struct Job {
  std::int64_t user;
  storage::Entry entry;
};

Status migrate(App& app) {
  const config::Config& cfg = app.cfg;
  for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"ORVENTA_S3_ENDPOINT", cfg.S3Endpoint},
                                    {"ORVENTA_S3_BUCKET", cfg.S3Bucket},
                                    {"ORVENTA_S3_ACCESS_KEY", cfg.S3AccessKey},
                                    {"ORVENTA_S3_SECRET_KEY", cfg.S3SecretKey}}) {
    if (value.empty()) return Fail(Format("{} must be set to migrate the files into a bucket", name));
  }
  const Context ctx = Context::Background();
  s3::Options opts;
  opts.Endpoint = cfg.S3Endpoint;
  opts.Bucket = cfg.S3Bucket;
  opts.AccessKey = cfg.S3AccessKey;
  opts.SecretKey = cfg.S3SecretKey;
  opts.Region = cfg.S3Region;
  auto remote = storage::NewS3Storage(ctx, std::move(opts), cfg.S3Prefix, "");
  if (!remote) return Fail(remote.error());
  // The copies keep the files' times, recorded in the server's database.
  (*remote)->SetJournal(app.db.get());
  storage::LocalStorage local(app.filesRoot);

  // Every user folder below the files root (named after the user id).
  std::vector<std::int64_t> users;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(app.filesRoot, ec)) {
    const std::string n = e.path().filename().string();
    if (!e.is_directory() || n.empty() || n.size() > 18 ||
        !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    users.push_back(std::stoll(n));
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(Format("read {}: {}", app.filesRoot, ec.message()));
  std::sort(users.begin(), users.end());

  std::vector<Job> jobs;
  // Folders with nothing to copy below them, which the bucket keeps only
  // as markers.
  std::vector<std::pair<std::int64_t, std::string>> emptyFolders;
  std::int64_t total = 0;
  for (std::int64_t user : users) {
    storage::Tree tree = local.ListRecursive(ctx, user);
    if (!tree.Err) return Fail(Format("list the files of user {}: {}", user, tree.Err.error().message()));
    std::set<std::string> holding;  // folders with something to copy below
    auto holds = [&holding](const std::string& rel) {
      for (std::string p = path::Dir(rel); !p.empty() && p != "." && holding.insert(p).second;) p = path::Dir(p);
    };
    for (auto& e : tree.Entries) {
      if (storage::IsTempName(path::Base(e.Path))) continue;
      holds(e.Path);
      total += e.Info.Size;
      jobs.push_back(Job{user, std::move(e)});
    }
    for (const auto& f : tree.Folders) {
      if (!storage::IsTempName(path::Base(f.Path))) holds(f.Path);
    }
    for (const auto& f : tree.Folders) {
      if (!storage::IsTempName(path::Base(f.Path)) && !holding.contains(f.Path)) emptyFolders.emplace_back(user, f.Path);
    }
  }
  std::printf("migrating %zu files (%s MiB) of %zu users to %s/%s\n", jobs.size(), mib(total).c_str(), users.size(),
              cfg.S3Endpoint.c_str(), cfg.S3Bucket.c_str());
  std::fflush(stdout);

  // Copies one file (or finds it verified by an earlier run) and keeps its
  // time; safe to run on several threads at once.
  auto copyOne = [&](const Job& job, bool& verified) -> Status {
    const std::string& rel = job.entry.Path;
    verified = false;
    auto q = app.db->QueryRow(
        "SELECT 1 FROM storage_migration WHERE user_id = ?1 AND path = ?2 AND size = ?3 AND mod_time = ?4",
        {meta::Arg(job.user), meta::Arg(rel), meta::Arg(job.entry.Info.Size), meta::Arg(job.entry.Info.ModTime)},
        [](const meta::Row&) {});
    if (!q) return Fail(q.error());
    if (*q) {
      auto head = (*remote)->Client().Head(ctx, (*remote)->Key(job.user, rel));
      verified = head && head->Size == job.entry.Info.Size;
    }
    if (!verified) {
      auto obj = local.Get(ctx, job.user, rel);
      if (!obj) return Fail(Format("user {}: {}", job.user, obj.error().message()));
      HashingReader src(*obj->Stream);
      if (auto st = (*remote)->Put(ctx, job.user, rel, src, job.entry.Info.Size); !st) {
        return Fail(Format("copy user {} {}: {}", job.user, rel, st.error().message()));
      }
      const std::string sum = src.Hex();
      auto back = readBack(ctx, **remote, job.user, rel);
      if (!back) return Fail(Format("verify user {} {}: {}", job.user, rel, back.error().message()));
      if (src.Bytes() != job.entry.Info.Size || back->first != src.Bytes() || back->second != sum) {
        return Fail(Format("verify user {} {}: the stored object differs from the file (changed while copied?)",
                           job.user, rel));
      }
      auto rec = app.db->Exec(
          "INSERT OR REPLACE INTO storage_migration (user_id, path, size, mod_time, sha256) VALUES (?1, ?2, ?3, ?4, ?5)",
          {meta::Arg(job.user), meta::Arg(rel), meta::Arg(job.entry.Info.Size), meta::Arg(job.entry.Info.ModTime),
           meta::Arg(sum)});
      if (!rec) return Fail(rec.error());
    }
    // Also for files an earlier run verified: a copy shows the time the
    // file had on the disk, not the day it was migrated.
    if (auto st = (*remote)->KeepTime(ctx, job.user, rel, job.entry.Info.ModTime); !st) {
      return Fail(Format("keep the time of user {} {}: {}", job.user, rel, st.error().message()));
    }
    return Ok();
  };

  // A few files at a time: a tree of small files is bound by round trips to
  // the store and commits, not by bytes. Memory stays bounded by the
  // store's shared upload budget and one read-back buffer per thread.
  const auto started = std::chrono::steady_clock::now();
  std::mutex mu;  // guards the counts, the output and the first error
  std::atomic<std::size_t> next{0};
  std::optional<Error> failed;
  std::int64_t done = 0, skipped = 0, copied = 0;
  std::size_t n = 0;
  auto work = [&] {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (failed) return;
      }
      const std::size_t i = next.fetch_add(1);
      if (i >= jobs.size()) return;
      const Job& job = jobs[i];
      bool verified = false;
      Status st = copyOne(job, verified);
      std::lock_guard lock(mu);
      if (!st) {
        if (!failed) failed = st.error();
        return;
      }
      ++(verified ? skipped : copied);
      ++n;
      done += job.entry.Info.Size;
      std::printf("[%zu/%zu] %s/%s MiB  user %lld %s%s\n", n, jobs.size(), mib(done).c_str(), mib(total).c_str(),
                  static_cast<long long>(job.user), job.entry.Path.c_str(), verified ? " (already verified)" : "");
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (n == jobs.size() && secs > 0) std::printf("%.1f MiB/s\n", static_cast<double>(done) / 1048576.0 / secs);
      std::fflush(stdout);
    }
  };
  {
    std::vector<std::jthread> pool;
    for (std::size_t w = 0; w < std::min(kMigrateThreads, jobs.size()); ++w) pool.emplace_back(work);
  }
  if (failed) return Fail(*failed);
  for (const auto& [user, rel] : emptyFolders) {
    if (auto st = (*remote)->Mkdir(ctx, user, rel); !st) {
      return Fail(Format("make folder of user {} {}: {}", user, rel, st.error().message()));
    }
  }
  if (!emptyFolders.empty()) std::printf("%zu empty folders made\n", emptyFolders.size());
  std::printf("done: %lld files copied and verified, %lld verified before; every file is in the bucket.\n"
              "Set ORVENTA_STORAGE=s3 (with the same ORVENTA_S3_* settings) to serve the files from it.\n",
              static_cast<long long>(copied), static_cast<long long>(skipped));
  return Ok();
}

}  // namespace

int RunMigrateStorage() {
  App app;
  app.cfg = config::Load();
  app.filesRoot = path::Join(app.cfg.DataDir, "files");
  auto db = meta::DB::Open(app.cfg.DBPath);
  if (!db) {
    std::fprintf(stderr, "migrate-storage: open database: %s\n", db.error().message().c_str());
    return 1;
  }
  app.db = std::move(*db);
  if (auto st = meta::Migrate(*app.db); !st) {
    std::fprintf(stderr, "migrate-storage: migrate database: %s\n", st.error().message().c_str());
    return 1;
  }
  if (auto st = migrate(app); !st) {
    std::fprintf(stderr, "migrate-storage: %s\nNothing is switched; run it again to go on.\n",
                 st.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace orventa::server
