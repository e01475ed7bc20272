// The SHA-256 of stored files as their uploads computed it (table
// file_digests), keyed by the identity of the file written: device, inode,
// size and change time. Any later change to the file (a write, a rename, a
// replacement) gives it another identity, so a recorded digest is used only
// for the very content it was computed from.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/context.h"
#include "internal/common/error.h"
#include "internal/file/store_observer.h"
#include "internal/meta/db.h"
#include "internal/storage/storage.h"

namespace orventa::file {

// Who a local file is, as the file system tells (fstat).
struct FileIdentity {
  std::int64_t Device = 0;
  std::int64_t Inode = 0;
  std::int64_t Size = 0;
  std::int64_t ChangeNanos = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the open descriptor fd; nullopt when fstat fails.
std::optional<FileIdentity> IdentityOf(int fd);

class ContentDigests final : public StoreObserver {
 public:
  // wanted tells whether a verification is expected for a user's path:
  // only uploads to such paths are hashed as they come in. Any other file
  // is read once when a verification asks after all.
  using WantedFn = std::function<bool(std::int64_t user, std::string_view path)>;
  ContentDigests(meta::DB& db, storage::StorageBackend& store, WantedFn wanted = {})
      : db_(db), store_(store), wanted_(std::move(wanted)) {}

  // The SHA-256 (64 lower-case hexadecimal digits) of the content of f, a
  // stored file of user opened at its start: the digest recorded for this
  // version when there is one, else computed by reading f to its end (and
  // then recorded for the next time).
  Result<std::string> Digest(std::int64_t user, storage::File& f);

  // Records the digest an upload computed for the file it stored at path.
  void ContentHashed(const Context& ctx, std::int64_t user, std::string_view path, std::string_view sha256) override;
  bool WantsContentHash(std::int64_t user, std::string_view path) override { return wanted_ && wanted_(user, path); }
  // Nothing else matters here: a changed file has another identity.
  void FileStored(const Context&, std::int64_t, std::string_view, std::int64_t) override {}
  void TreeChanged(std::int64_t) override {}

 private:
  void record(std::int64_t user, const FileIdentity& id, std::string_view sha256);

  meta::DB& db_;
  storage::StorageBackend& store_;
  WantedFn wanted_;
};

}  // namespace orventa::file
