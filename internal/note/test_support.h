// Fixtures shared by the note tests: a temporary folder and a migrated
// database with a note repository over it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/meta/db.h"
#include "internal/meta/migrations.h"
#include "internal/note/repository.h"

namespace orventa::note {

struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orventa-note-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

struct TestStore {
  TestStore() : dataDir(tmp.path + "/data"), db(openDB(tmp.path + "/orventa.db")), repo(NewRepository(*db, dataDir)) {
    std::filesystem::create_directories(dataDir);
  }

  std::int64_t AddUser(const std::string& name) {
    const std::string now = meta::NowSeconds();
    auto r = db->Exec(
        "INSERT INTO users (username, email, password_hash, role, created_at, updated_at) "
        "VALUES (?1, ?2, 'x', 'user', ?3, ?3)",
        {meta::Arg(name), meta::Arg(name + "@example.com"), meta::Arg(now)});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? r->last_insert_id : 0;
  }

  TempDir tmp;
  std::string dataDir;
  std::unique_ptr<meta::DB> db;
  Repository repo;

 private:
  static std::unique_ptr<meta::DB> openDB(const std::string& file) {
    auto db = meta::DB::Open(file);
    if (!db) {
      ADD_FAILURE() << "open: " << db.error().message();
      std::abort();
    }
    if (auto st = meta::Migrate(**db); !st) {
      ADD_FAILURE() << "migrate: " << st.error().message();
      std::abort();
    }
    return std::move(*db);
  }
};

}  // namespace orventa::note
