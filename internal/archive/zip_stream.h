// Files and folders of a user's tree written as one ZIP archive while it is
// being sent: nothing is staged on disk and memory stays bounded whatever
// the files weigh (one read buffer, and the central directory, which grows
// with the number of entries only; that number is capped).
//
// libarchive writes the format. Its ZIP writer never seeks: each entry's
// CRC and sizes follow its data in a data descriptor, and Zip64 records are
// added where sizes or offsets pass 4 GiB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/error.h"
#include "internal/storage/storage.h"

namespace orventa::archive {

// Where the archive's bytes go, in order.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view data) = 0;
};

// More files and folders than one archive takes.
inline const Error ErrTooManyEntries("too many files for one archive");

class ZipStream {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 100'000;

  ZipStream(storage::StorageBackend& store, std::int64_t user, Context ctx,
            std::size_t maxEntries = kDefaultMaxEntries)
      : store_(store), user_(user), ctx_(std::move(ctx)), maxEntries_(maxEntries) {}

  // Names one file or folder of the tree (a cleaned relative path, not the
  // top of the tree). Its entries are named after its last element; two
  // items of the same name keep apart by a " (n)" suffix.
  void Add(std::string path);

  // Checks every named item before anything is sent: ErrNotFound for a
  // missing one, the backend's error for one refused, ErrTooManyEntries
  // when the folders hold too much. Leaves the item count for ArchiveName.
  Status Prepare();

  // "<folder>.zip" when exactly one folder is named, else "files.zip".
  std::string ArchiveName() const;

  // Writes the archive. Symbolic links and other refused entries are left
  // out; a file that vanishes or shrinks while it is read is an error, so
  // the caller can make the receiver see a failure instead of a short
  // archive.
  Status WriteTo(Sink& sink);

 private:
  struct Item {
    std::string path;     // in the user's tree
    std::string name;     // its name in the archive
    bool isDir = false;
  };
  class Writer;

  storage::StorageBackend& store_;
  std::int64_t user_;
  Context ctx_;
  std::size_t maxEntries_;
  std::vector<Item> items_;
};

// Whether a file of this name is already compressed (pictures, video,
// audio, archives, office documents), so deflating it would cost time and
// gain nothing: such entries are stored as they are.
bool IsPrecompressed(std::string_view name);

}  // namespace orventa::archive
