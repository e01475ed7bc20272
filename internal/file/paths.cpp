/*
 * Rules for client paths: separators are normalised by turning each backslash into a slash before
 * the storage cleaning or the path helpers see them. The reserved checks work on the cleaned form,
 * so dots, doubled separators and backslashes cannot hide the uploads folder or a temporary name.
 * climbsAboveTop reads the raw text instead, because cleaning would already have dropped the
 * elements it looks for.
 */
#include "internal/file/paths.h"

#include <algorithm>
#include <limits>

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

// Cleaning against a root keeps ".." from leaving the top; substr(1) drops that root's "/", so
// "/x/../y/" gives "y" and the top gives "".
std::string cleanRelativePath(std::string_view p) { return storage::CleanRooted(p).substr(1); }

bool climbsAboveTop(std::string_view p) {
  int depth = 0;
  std::size_t i = 0;
  // "<=" makes the text after the last separator (possibly empty) an element too; an empty path
  // visits one empty element and returns false.
  while (i <= p.size()) {
    std::size_t j = p.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    if (elem == "..") {
      if (depth == 0) return true;
      --depth;
    } else if (!elem.empty() && elem != ".") {
      ++depth;
    }
    i = j + 1;
  }
  return false;
}

bool isReservedPath(std::string_view p) {
  const std::string clean = cleanRelativePath(p);
  const std::string_view dir = storage::kUploadsDir;
  // The "/" check keeps a longer name that only starts with the folder's name an ordinary one.
  return clean == dir || (clean.size() > dir.size() && clean.compare(0, dir.size(), dir) == 0 && clean[dir.size()] == '/');
}

std::optional<std::string> reservedNameProblem(std::string_view rel) {
  // Only at the top: a folder of that name deeper down may be created.
  if (rel == storage::kUploadsDir) {
    return "the name \"" + std::string(storage::kUploadsDir) + "\" is reserved in the top folder";
  }
  std::size_t i = 0;
  while (i <= rel.size()) {
    // rel is already cleaned, so only "/" separates here.
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string_view elem = rel.substr(i, j - i);
    if (storage::IsTempName(elem)) return "the name \"" + std::string(elem) + "\" is reserved for temporary files";
    i = j + 1;
  }
  return std::nullopt;
}

std::string joinClean(std::string_view dir, std::string_view name) {
  const std::string joined = path::Join(slashed(dir), slashed(name));
  return joined;
}

std::string lastElement(std::string_view name) { return path::Base(slashed(name)); }

std::int64_t parseMillis(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  bool overflow = false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
    const int d = ch - '0';
    // After overflow the digits are still checked, so a later non-digit still yields 0.
    if (overflow) continue;
    // Accumulate towards the sign's side so the minimum itself fits.
    if (negative) {
      // For d = 8 and v = -922337203685477580, (kMin + 8) / 10 equals v, so v * 10 - 8 lands
      // exactly on kMin; any further digit overflows.
      if (v < (kMin + d) / 10) overflow = true;
      else v = v * 10 - d;
    } else {
      if (v > (kMax - d) / 10) overflow = true;
      else v = v * 10 + d;
    }
  }
  if (overflow) return negative ? kMin : kMax;
  return v;
}

}  // namespace orventa::file
