#include "internal/file/paths.h"

#include <algorithm>

#include "internal/common/path.h"
#include "internal/storage/local.h"
#include "internal/storage/storage.h"

namespace orventa::file {

namespace {

std::string slashed(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace

std::string cleanRelativePath(std::string_view p) { return storage::CleanRooted(p).substr(1); }

bool isReservedPath(std::string_view p) {
  const std::string clean = cleanRelativePath(p);
  const std::string_view dir = storage::kUploadsDir;
  return clean == dir || (clean.size() > dir.size() && clean.compare(0, dir.size(), dir) == 0 && clean[dir.size()] == '/');
}

std::string joinClean(std::string_view dir, std::string_view name) {
  const std::string joined = path::Join(slashed(dir), slashed(name));
  return joined;
}

std::string lastElement(std::string_view name) { return path::Base(slashed(name)); }

}  // namespace orventa::file
