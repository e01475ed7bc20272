#include "internal/web/fallback.h"

#include <string>
#include <string_view>
#include <utility>

#include "internal/web/static.h"

namespace orventa::web {
namespace {

// The tree entry a request path names, if any. One trailing slash is
// allowed so that "/assets/" finds the folder.
bool NamesEntry(const Tree& tree, std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::string_view rest = path.substr(1);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || !ValidPath(rest)) return false;
  return tree.Open(rest) != nullptr;
}

}  // namespace

http::HandlerFunc NewFallback(std::shared_ptr<const Tree> tree) {
  return [tree = std::move(tree)](http::Context& c) {
    const std::string& path = c.Req().Path();
    if (path.starts_with("/api/") || path.starts_with("/webdav")) {
      c.Error(404, "not found");
      return;
    }
    if (!NamesEntry(*tree, path)) {
      // A page address of the client: its start page answers every one.
      c.Req().SetPath("/");
    }
    ServeStatic(*tree, c.Req(), c.Writer());
  };
}

Status RegisterFiles(http::Router& router, std::span<const EmbeddedFile> files) {
  Result<Tree> tree = Tree::New(files);
  if (!tree) return std::unexpected(tree.error());
  router.NoRoute(NewFallback(std::make_shared<const Tree>(std::move(*tree))));
  return Ok();
}

}  // namespace orventa::web
