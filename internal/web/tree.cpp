#include "internal/web/tree.h"

#include <algorithm>

namespace orventa::web {

bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    std::string_view elem = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<Tree> Tree::New(std::span<const EmbeddedFile> files) {
  Tree tree;
  tree.nodes_["."] = Node{.dir = true, .data = {}, .children = {}};
  for (const EmbeddedFile& f : files) {
    if (f.path == "." || !ValidPath(f.path)) return Fail("embedded client: invalid path \"" + std::string(f.path) + "\"");
    if (tree.nodes_.contains(f.path)) return Fail("embedded client: duplicate path \"" + std::string(f.path) + "\"");
    tree.nodes_[std::string(f.path)] = Node{.dir = false, .data = f.data, .children = {}};

    // Make the folders on the way and enter each element in its parent.
    std::string child(f.path);
    while (true) {
      std::size_t slash = child.rfind('/');
      std::string parent = slash == std::string::npos ? "." : child.substr(0, slash);
      std::string name = slash == std::string::npos ? child : child.substr(slash + 1);
      auto [it, inserted] = tree.nodes_.try_emplace(parent, Node{.dir = true, .data = {}, .children = {}});
      if (!it->second.dir) return Fail("embedded client: \"" + parent + "\" is both a file and a folder");
      it->second.children.push_back(std::move(name));
      if (!inserted || parent == ".") break;
      child = parent;
    }
  }
  for (auto& [path, node] : tree.nodes_) {
    std::sort(node.children.begin(), node.children.end());
    node.children.erase(std::unique(node.children.begin(), node.children.end()), node.children.end());
  }
  const Node* index = tree.Open("index.html");
  if (index == nullptr || index->dir) return Fail("embedded client: no index.html");
  return tree;
}

const Tree::Node* Tree::Open(std::string_view name) const {
  if (!ValidPath(name)) return nullptr;
  auto it = nodes_.find(name);
  return it == nodes_.end() ? nullptr : &it->second;
}

}  // namespace orventa::web
