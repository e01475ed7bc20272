/*
 * Table tests for the path functions, with cases for empty input, the root, repeated slashes, "."
 * and ".." at start, middle and end, and names that only look like dot elements. Each Clean result
 * is fed back in to check that a clean path stays unchanged.
 */
#include "internal/common/path.h"

#include <gtest/gtest.h>

#include <string>

namespace orventa::path {
namespace {

// One input and its expected output, shared by the Clean, Base, Dir and Ext tables.
struct Case {
  std::string in;
  std::string want;
};

TEST(PathClean, Table) {
  // A rooted path never climbs above "/", while a relative one keeps its surplus "..":
  // "abc/def/../../.." leaves one "..".
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"abc/", "abc"},
      {"/abc/def/", "/abc/def"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"./data", "data"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {".hidden/..x", ".hidden/..x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << "Clean(" << c.in << ")";
    // Cleaning is idempotent.
    EXPECT_EQ(Clean(c.want), c.want) << "Clean(" << c.want << ")";
  }
}

TEST(PathJoin, Table) {
  EXPECT_EQ(Join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(Join("a", "", "c"), "a/c");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join(""), "");
  EXPECT_EQ(Join("a/", "b"), "a/b");
  EXPECT_EQ(Join("/", "a"), "/a");
  // "./data" loses its "." because Join cleans the whole joined string.
  EXPECT_EQ(Join("./data", "orventa.db"), "data/orventa.db");
  EXPECT_EQ(Join("/srv/data/", "orventa.db"), "/srv/data/orventa.db");
  // Cleaning comes after joining, so ".." in a later part removes earlier parts and can climb past
  // them: "a/../../x" becomes "../x".
  EXPECT_EQ(Join("a", "../../x"), "../x");
  // On a rooted path the surplus ".." is dropped, so "/root/../../etc" stays under "/".
  EXPECT_EQ(Join("/root", "../../etc"), "/etc");
  const std::string owned = "data";
  // The variadic Join takes std::string, std::string_view and literals in one call by viewing each
  // part.
  EXPECT_EQ(Join(owned, std::string_view("cache"), "thumbnails"), "data/cache/thumbnails");
}

TEST(PathBase, Table) {
  const Case cases[] = {
      {"", "."},       {".", "."},      {"/.", "."},       {"/", "/"},
      {"////", "/"},   {"x/", "x"},     {"abc", "abc"},    {"abc/def", "def"},
      {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"}, {"/a/b//", "b"},
  };
  // Trailing slashes go before the last element is taken, so "/a/b//" gives "b".
  for (const auto& c : cases) EXPECT_EQ(Base(c.in), c.want) << "Base(" << c.in << ")";
}

TEST(PathDir, Table) {
  // Dir keeps the text up to and including the last slash before cleaning, so "x/" gives "x" and
  // "/." gives "/".
  const Case cases[] = {
      {"", "."},          {".", "."},        {"/.", "/"},        {"/", "/"},
      {"////", "/"},      {"/foo", "/"},     {"x/", "x"},        {"abc", "."},
      {"abc/def", "abc"}, {"abc////def", "abc"}, {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"},
      {"a/b/c.x", "a/b"}, {"../x", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(Dir(c.in), c.want) << "Dir(" << c.in << ")";
}

TEST(PathExt, Table) {
  // Only the last dot counts, and a leading dot belongs to the extension: ".bashrc" is all
  // extension, and "name." gives ".".
  const Case cases[] = {
      {"path.go", ".go"}, {"path.pb.go", ".go"}, {"a.dir/b", ""}, {"a.dir/b.go", ".go"},
      {"a.dir/", ""},     {"", ""},              {".bashrc", ".bashrc"}, {"photo.JPG", ".JPG"},
      {"name.", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(Ext(c.in), c.want) << "Ext(" << c.in << ")";
}

}  // namespace
}  // namespace orventa::path
