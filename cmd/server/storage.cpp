#include "cmd/server/app.h"

namespace orventa::server {

Status InitStorage(App& app) {
  auto store = storage::NewLocalStorage(app.filesRoot);
  if (!store) return Fail(store.error());
  app.storage = std::move(*store);
  return Ok();
}

}  // namespace orventa::server
