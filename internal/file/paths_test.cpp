/*
 * Table tests of the path rules: each case feeds one input to one function and compares the
 * result, naming the input in any failure. The tables pin the edge cases callers rely on:
 * backslashes separating like slashes, ".." clamped at the top by cleaning, byte-exact matching of
 * the reserved folder, and the saturating limits of parseMillis.
 */
#include "internal/file/paths.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace orventa::file {
namespace {

TEST(PathRulesTest, CleanRelativePath) {
  // ".." and "../../etc" show that cleaning clamps at the top rather than failing; climbsAboveTop
  // is what detects such input.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"/", ""},          {".", ""},         {"..", ""},
      {"docs/./a.txt", "docs/a.txt"},         {"/x/../y/", "y"}, {"../../etc", "etc"},
      {"a\\b\\c", "a/b/c"}, {"a\\..\\..\\b", "b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanRelativePath(in), want) << in;
}

TEST(PathRulesTest, ClimbsAboveTop) {
  // A leading "/" adds an empty element, not depth, so "/../a" still climbs; "a..b" is an ordinary
  // name, not a "..".
  const std::pair<std::string, bool> cases[] = {
      {"..", true},      {"../a", true},    {"a/../..", true},  {"a\\..\\..\\b", true}, {"/../a", true},
      {"a/..", false},   {"a/../b", false}, {"./a/./b", false}, {"a..b/..", false},         {"", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(climbsAboveTop(in), want) << in;
}

TEST(PathRulesTest, ReservedPath) {
  // Only the top-level folder is reserved, matched byte for byte after cleaning, so another letter
  // case, a deeper folder or a longer name stays ordinary.
  const std::pair<std::string, bool> cases[] = {
      {".orventa-uploads", true},    {"./.orventa-uploads/x", true}, {"a/../.orventa-uploads", true},
      {"/.orventa-uploads/", true},  {"\\.orventa-uploads\\y", true}, {".ORVENTA-UPLOADS", false},
      {"docs/.orventa-uploads", false}, {".orventa-uploads2", false}, {"", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(isReservedPath(in), want) << in;
}

TEST(PathRulesTest, ReservedNamesCannotBeCreated) {
  // By these rows an element carrying 16 lower-case hexadecimal digits in the temporary form is
  // refused in any position, while upper-case or shorter digit runs are not.
  const std::pair<std::string, bool> cases[] = {
      {".orventa-uploads", true},
      {"a.bin.orventa-0123456789abcdef.tmp", true},
      {"docs/a.orventa-0123456789abcdef.tmp/b", true},
      {"docs/.orventa-uploads", false},
      {".orventa-uploads2", false},
      {"a.orventa-0123456789ABCDEF.tmp", false},
      {"a.orventa-0123.tmp", false},
      {"plain.tmp", false},
      {"", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(reservedNameProblem(in).has_value(), want) << in;
}

TEST(PathRulesTest, JoinClean) {
  // A rooted dir drops ".." at the root ("/../x" gives "/x/a"), an unrooted one keeps it
  // ("../x/a").
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"docs", "a.txt", "docs/a.txt"}, {"", "a.txt", "a.txt"},       {"/", "a.txt", "/a.txt"},
      {"docs/../pics", "a.jpg", "pics/a.jpg"}, {"../x", "a", "../x/a"}, {"/../x", "a", "/x/a"},
      {"a\\b", "c", "a/b/c"},
  };
  for (const auto& [dir, name, want] : cases) EXPECT_EQ(joinClean(dir, name), want) << dir << " + " << name;
}

TEST(PathRulesTest, LastElement) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Users\\ann\\photo.jpg", "photo.jpg"}, {"dir/a.mp4", "a.mp4"}, {"a.txt", "a.txt"},
      {"dir/", "dir"}, {"/", "/"}, {"", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lastElement(in), want) << in;
}

TEST(PathRulesTest, ParseMillis) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // "9223372036854775808" is one past the maximum and saturates to it; "-9223372036854775808" is
  // the minimum itself and must parse exactly.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"", 0},  {"abc", 0}, {"12x", 0}, {"1714557600123", 1714557600123}, {"+5", 5}, {"-7", -7},
      {"-", 0}, {"1.5", 0}, {"9223372036854775807", kMax}, {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin}, {"-99999999999999999999", kMin},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseMillis(in), want) << in;
}

}  // namespace
}  // namespace orventa::file
