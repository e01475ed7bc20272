/*
 * Lexical path handling built on one pass: Clean rewrites a path in a single scan, and Join and
 * Dir reduce to it. Base and Ext only slice the text, and no function looks at the file system.
 */
#include "internal/common/path.h"

namespace orventa::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  const std::size_t n = p.size();

  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // Length of out below which ".." may not backtrack.
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }

  while (r < n) {
    if (p[r] == '/') {
      ++r;  // empty element
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;  // "." element
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;  // ".." element
      // Backtracks to the previous '/' but not below dotdot. For "abc/def/..", out is "abc/def", w
      // stops at 3 and out becomes "abc".
      if (out.size() > dotdot) {
        // Drop the last element of out.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // Nothing left to remove: keep the "..".
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Raising dotdot keeps a later ".." from removing a kept one, so "../.." stays "../..".
        dotdot = out.size();
      }
    } else {
      // A real element: add a separator if needed, then copy it.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }

  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // Empty elements are skipped, so Join("", "b") gives "b", not "/b".
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  const std::size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  // Keeping the slash lets Clean turn "/foo" into "/"; without it the empty rest would become ".".
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  return Clean(dir);
}

std::string Ext(std::string_view p) {
  // The scan stops at the last slash, so "a.dir/b" has no extension.
  for (std::size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

}  // namespace orventa::path
