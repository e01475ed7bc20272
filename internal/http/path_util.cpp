/*
 * Normalizes slash-separated paths by text alone, and JoinPaths builds on CleanPath. CleanPath
 * folds each ".." into the previous kept segment, so "/a/../b" becomes "/b" and "a/.." becomes
 * ".".
 */
#include "internal/http/path_util.h"

#include <vector>

namespace orventa::http {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // Uses <= so that the empty segment after a trailing slash is still visited. Then i = j + 1 goes
  // past the end and the loop stops.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // nothing to keep
    } else if (seg == "..") {
      // A rooted path drops a ".." that has nothing left to pop, so "/.." gives "/". A relative
      // path keeps it, so "../x" stays "../x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPaths(std::string_view prefix, std::string_view rel) {
  if (rel.empty()) return std::string(prefix);
  std::string joined(prefix);
  joined.push_back('/');
  joined.append(rel);
  std::string out = CleanPath(joined);
  // CleanPath strips the trailing slash, so this puts it back: "/api" and "notes/" give
  // "/api/notes/".
  if (rel.back() == '/' && out.back() != '/') out.push_back('/');
  return out;
}

}  // namespace orventa::http
