// A read-only tree of files held in memory, addressed by slash-separated
// paths relative to its root (the root itself is ".").
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/web/assets.h"

namespace orventa::web {

class Tree {
 public:
  struct Node {
    bool dir = false;
    std::string_view data;              // content of a file
    std::vector<std::string> children;  // names inside a folder, sorted
    // The file's content compressed at build time, when there is such a
    // form: brotli and gzip.
    std::string_view brotli;
    std::string_view gzip;
  };

  // Builds the tree from its files; their folders follow from the paths.
  // A file "X.br" or "X.gz" beside a file "X" is X's compressed form, not
  // an entry of its own.
  // Fails on an invalid or duplicate path, a path that is both a file and a
  // folder, and a tree without "index.html" at its root.
  static Result<Tree> New(std::span<const EmbeddedFile> files);

  // The entry at name ("." for the root), or nullptr when there is none or
  // name is not a valid path.
  const Node* Open(std::string_view name) const;

 private:
  std::map<std::string, Node, std::less<>> nodes_;
};

// A valid tree path: "." or non-empty elements separated by single "/",
// none of them "." or "..", without a leading or trailing "/".
bool ValidPath(std::string_view name);

}  // namespace orventa::web
