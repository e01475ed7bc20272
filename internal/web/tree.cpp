/*
 * Builds an in-memory map from each valid path to a node from a list of embedded files, and
 * answers lookups by path. New checks each path and attaches a file named X.br or X.gz to the file
 * X as its compressed form. It also creates every folder along each path and lists each name in
 * its parent. Open validates a name before looking it up. The root "." always exists as a folder.
 */
#include "internal/web/tree.h"

#include <algorithm>
#include <set>

namespace orventa::web {

// Splits at each "/" and rejects any empty element, so "", "/a", "a/" and "a//b" all fail, as do
// "a/./b" and "a/../b".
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
  tree.nodes_["."] = Node{.dir = true, .data = {}, .children = {}, .brotli = {}, .gzip = {}};
  // Every path is gathered up front, so "X.gz" counts as a compressed form even when X comes later
  // in files.
  std::set<std::string_view, std::less<>> paths;
  for (const EmbeddedFile& f : files) paths.insert(f.path);
  // The path a compressed form belongs to, or empty.
  auto compressedOf = [&](std::string_view p, std::string_view ext) -> std::string_view {
    if (!p.ends_with(ext)) return {};
    std::string_view base = p.substr(0, p.size() - ext.size());
    return paths.contains(base) ? base : std::string_view();
  };
  std::vector<std::pair<std::string_view, const EmbeddedFile*>> brotli, gzip;
  for (const EmbeddedFile& f : files) {
    if (f.path == "." || !ValidPath(f.path)) return Fail("embedded client: invalid path \"" + std::string(f.path) + "\"");
    if (tree.nodes_.contains(f.path)) return Fail("embedded client: duplicate path \"" + std::string(f.path) + "\"");
    if (auto base = compressedOf(f.path, ".br"); !base.empty()) {
      brotli.emplace_back(base, &f);
      continue;
    }
    if (auto base = compressedOf(f.path, ".gz"); !base.empty()) {
      gzip.emplace_back(base, &f);
      continue;
    }
    tree.nodes_[std::string(f.path)] = Node{.dir = false, .data = f.data, .children = {}, .brotli = {}, .gzip = {}};

    // Make the folders on the way and enter each element in its parent.
    std::string child(f.path);
    // Walks up from the file: for "css/app/main.css" it adds main.css to "css/app", app to "css"
    // and css to ".". It stops early at a parent that already existed, since that parent's
    // ancestors were linked when it was made.
    while (true) {
      std::size_t slash = child.rfind('/');
      std::string parent = slash == std::string::npos ? "." : child.substr(0, slash);
      std::string name = slash == std::string::npos ? child : child.substr(slash + 1);
      auto [it, inserted] =
          tree.nodes_.try_emplace(parent, Node{.dir = true, .data = {}, .children = {}, .brotli = {}, .gzip = {}});
      if (!it->second.dir) return Fail("embedded client: \"" + parent + "\" is both a file and a folder");
      it->second.children.push_back(std::move(name));
      if (!inserted || parent == ".") break;
      child = parent;
    }
  }
  // Forms are attached only after every file is in, and only to a file node. A form whose base is
  // itself a compressed form, as "X.gz.br" beside "X.gz" and "X", finds no node and fails.
  for (auto* forms : {&brotli, &gzip}) {
    for (const auto& [base, f] : *forms) {
      auto it = tree.nodes_.find(base);
      if (it == tree.nodes_.end() || it->second.dir) {
        return Fail("embedded client: \"" + std::string(f->path) + "\" compresses no file");
      }
      (forms == &brotli ? it->second.brotli : it->second.gzip) = f->data;
    }
  }
  for (auto& [path, node] : tree.nodes_) {
    // Sorting puts folder listings in name order; unique then drops any name entered twice.
    std::sort(node.children.begin(), node.children.end());
    node.children.erase(std::unique(node.children.begin(), node.children.end()), node.children.end());
  }
  const Node* index = tree.Open("index.html");
  if (index == nullptr || index->dir) return Fail("embedded client: no index.html");
  return tree;
}

const Tree::Node* Tree::Open(std::string_view name) const {
  // Checked first, so a name that is no tree path, such as "/index.html", finds nothing. The map's
  // transparent comparator lets the string_view be looked up without a copy.
  if (!ValidPath(name)) return nullptr;
  auto it = nodes_.find(name);
  return it == nodes_.end() ? nullptr : &it->second;
}

}  // namespace orventa::web
