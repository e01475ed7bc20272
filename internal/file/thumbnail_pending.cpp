// Until pictures can be made, a row taken by a pass goes back to waiting.
#include "internal/file/media_index.h"

namespace orventa::file {

void mediaIndexer::generateThumbnail(const storage::Context&, std::int64_t, std::int64_t id, const std::string&,
                                     const std::string&, const std::string& versionKey) {
  (void)db.Exec(
      "UPDATE media_assets SET thumbnail_status = 'pending' WHERE id = ?1 AND version_key = ?2 "
      "AND thumbnail_status = 'processing'",
      {meta::Arg(id), meta::Arg(versionKey)});
}

}  // namespace orventa::file
