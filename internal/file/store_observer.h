// What the file routes report after they change a user's tree, for whoever
// keeps an index of the stored files (the media index). The file routes
// know no more of it than this.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/common/context.h"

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

 private:
  std::vector<StoreObserver*> list_;
};

}  // namespace orventa::file
