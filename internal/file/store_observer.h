// What the file routes report after they change a user's tree, for whoever
// keeps an index of the stored files (the media index, the name index).
// The file routes know no more of them than this.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/storage/storage.h"

namespace orventa::file {

class StoreObserver {
 public:
  virtual ~StoreObserver() = default;
  // A file was written at path (the user's path, as the client gave it);
  // millis is the capture or modification time the client sent (ms since
  // the epoch; values below 1 mean none).
  virtual void FileStored(const Context& ctx, std::int64_t user, std::string_view path, std::int64_t millis) = 0;
  // Something was removed from the user's tree.
  virtual void TreeChanged(std::int64_t user) = 0;
  // The file or folder at from now lies at to, with everything below it
  // (both cleaned, "/"-separated, relative to the user's folder); whatever
  // stood at to before is gone. An observer that cannot follow a move by
  // its paths looks at the whole tree again.
  virtual void TreeMoved(const Context&, std::int64_t user, std::string_view /*from*/, std::string_view /*to*/) {
    TreeChanged(user);
  }
  // The file or folder at from was copied to to, with everything below it
  // (paths as for TreeMoved); whatever stood at to before is gone.
  virtual void TreeCopied(const Context&, std::int64_t user, std::string_view /*from*/, std::string_view /*to*/) {
    TreeChanged(user);
  }
  // The file or folder at path (cleaned, "/"-separated, relative to the
  // user's folder) was removed with everything below it. An observer that
  // cannot follow a removal by its path looks at the whole tree again.
  virtual void PathRemoved(const Context&, std::int64_t user, std::string_view /*path*/) { TreeChanged(user); }
  // A folder was made at path (as for PathRemoved), with its missing parents.
  virtual void FolderMade(const Context&, std::int64_t, std::string_view) {}
  // The upload that stored the file at path (as for FileStored, reported
  // just before it) computed its SHA-256 (64 lower-case hexadecimal digits)
  // from the bytes as they came in.
  virtual void ContentHashed(const Context&, std::int64_t, std::string_view /*path*/, std::string_view /*sha256*/) {}
  // Whether an upload about to store a file at path (cleaned, as for
  // PathRemoved) should hash it on the way for ContentHashed. Hashing costs
  // CPU and takes the copy out of the kernel, so only files that someone
  // is waiting to verify are hashed.
  virtual bool WantsContentHash(std::int64_t /*user*/, std::string_view /*path*/) { return false; }
  // A walk of the whole tree began at startedAt (wall-clock ns) and found
  // tree (temporary files taken out): what an index reconciles itself with.
  // Entries written after startedAt may be newer than the walk.
  virtual void TreeListed(const Context&, std::int64_t, const storage::Tree&, std::int64_t /*startedAt*/) {}
};

// Several observers behind one: every report goes to each, in the order
// they were added. Observers are added at start-up, before any request.
class StoreObservers final : public StoreObserver {
 public:
  void Add(StoreObserver& o) { list_.push_back(&o); }

  void FileStored(const Context& ctx, std::int64_t user, std::string_view path, std::int64_t millis) override {
    for (StoreObserver* o : list_) o->FileStored(ctx, user, path, millis);
  }
  void TreeChanged(std::int64_t user) override {
    for (StoreObserver* o : list_) o->TreeChanged(user);
  }
  void TreeMoved(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to) override {
    for (StoreObserver* o : list_) o->TreeMoved(ctx, user, from, to);
  }
  void TreeCopied(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to) override {
    for (StoreObserver* o : list_) o->TreeCopied(ctx, user, from, to);
  }
  void PathRemoved(const Context& ctx, std::int64_t user, std::string_view path) override {
    for (StoreObserver* o : list_) o->PathRemoved(ctx, user, path);
  }
  void FolderMade(const Context& ctx, std::int64_t user, std::string_view path) override {
    for (StoreObserver* o : list_) o->FolderMade(ctx, user, path);
  }
  void ContentHashed(const Context& ctx, std::int64_t user, std::string_view path, std::string_view sha256) override {
    for (StoreObserver* o : list_) o->ContentHashed(ctx, user, path, sha256);
  }
  void TreeListed(const Context& ctx, std::int64_t user, const storage::Tree& tree, std::int64_t startedAt) override {
    for (StoreObserver* o : list_) o->TreeListed(ctx, user, tree, startedAt);
  }
  bool WantsContentHash(std::int64_t user, std::string_view path) override {
    for (StoreObserver* o : list_) {
      if (o->WantsContentHash(user, path)) return true;
    }
    return false;
  }

 private:
  std::vector<StoreObserver*> list_;
};

}  // namespace orventa::file
