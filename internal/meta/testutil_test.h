// Shared fixtures of the database tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/meta/db.h"

namespace orventa::meta::testing {

// A fresh folder that is removed again at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the XXXXXX suffix in place, so the string's own buffer is passed and then
    // kept as the path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orventa-meta-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Returns nullptr after a non-fatal failure, so each caller must check the result, as SetUp does.
inline std::unique_ptr<DB> MustOpen(const std::string& path) {
  auto db = DB::Open(path);
  if (!db) {
    ADD_FAILURE() << "open " << path << ": " << db.error().message();
    return nullptr;
  }
  return std::move(*db);
}

// On the DB shorthands or on a held Conn.
template <class Handle>
std::int64_t MustInt(Handle& db, const std::string& sql, const std::vector<Value>& args = {}) {
  // -1 comes back when the query fails or finds no row; both cases are also reported.
  std::int64_t v = -1;
  auto r = db.QueryRow(sql, args, [&](const Row& row) { v = row.Int64(0); });
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
  // The bool inside the result tells whether a row was found, and value_or(false) treats an error
  // as no row.
  EXPECT_TRUE(r.value_or(false)) << sql << ": no row";
  return v;
}

inline std::string MustText(DB& db, const std::string& sql, const std::vector<Value>& args = {}) {
  std::string v;
  auto r = db.QueryRow(sql, args, [&](const Row& row) { v = row.Text(0); });
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
  EXPECT_TRUE(r.value_or(false)) << sql << ": no row";
  return v;
}

inline void MustExec(DB& db, const std::string& sql, const std::vector<Value>& args = {}) {
  auto r = db.Exec(sql, args);
  // A fatal failure here leaves only this helper; the calling test goes on.
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
}

}  // namespace orventa::meta::testing
