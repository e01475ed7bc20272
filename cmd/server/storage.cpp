#include "cmd/server/app.h"
#include "internal/common/fs.h"

namespace orventa::server {

Status InitStorage(App& app) {
  // The storage backend takes over this folder once it is wired in.
  return fs::MkdirAll(app.filesRoot, 0755);
}

}  // namespace orventa::server
