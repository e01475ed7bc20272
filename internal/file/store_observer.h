// What the file routes report after they change a user's tree, for whoever
// keeps an index of the stored files (the media index). The file routes
// know no more of it than this.
#pragma once

#include <cstdint>
#include <string_view>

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
};

}  // namespace orventa::file
