// A media Handler over a fresh database and data folder, and calls of its
// routes as the router would make them for a signed-in user.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/auth/identity.h"
#include "internal/http/context.h"
#include "internal/http/testing.h"
#include "internal/media/handler.h"
#include "internal/meta/migrations.h"
#include "internal/storage/local.h"

namespace orventa::media::handlertest {

// What a route call left behind: status and body are copied out of the recorder once the route
// returns, and json() parses the body with boost::json::parse, which throws when the body is not
// JSON.
struct answer {
  int status = 0;
  std::string body;
  http::testing::Recorder rec;
  boost::json::value json() const { return boost::json::parse(body); }
};

class HandlerTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of the template in place, which is why its own buffer is handed
  // over and then kept as the folder; the database is migrated before the users ann and bob are
  // inserted, and the store's root is the files folder below it.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orventa-handler-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = meta::DB::Open((dir_ / "test.db").string());
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    ASSERT_TRUE(meta::Migrate(*db_));
    for (const char* name : {"ann", "bob"}) {
      ASSERT_TRUE(db_->Exec("INSERT INTO users (username, email, password_hash, created_at, updated_at) "
                            "VALUES (?1, ?1 || '@example.com', 'x', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
                            {meta::Arg(name)}));
    }
    store_ = std::make_unique<storage::LocalStorage>((dir_ / "files").string());
    handler_ = NewHandler(*store_, *db_);
  }
  void TearDown() override {
    // The handler goes first: its indexer's destructor stops and waits for background threads that
    // still use the database and the files.
    handler_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Calls method for user as the signed-in caller.
  answer call(void (Handler::*method)(http::Context&), std::int64_t user, const std::string& httpMethod,
              const std::string& target, const std::string& body = {}) {
    auto req = http::testing::NewRequest(httpMethod, target, body,
                                         body.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                                      : std::vector<std::pair<std::string, std::string>>{
                                                            {"Content-Type", "application/json"}});
    answer a;
    http::Context c(*req, a.rec);
    // The caller's id is user, while the name and role are always ann and user.
    auth::SetIdentity(c, user, "ann", "user");
    ((*handler_).*method)(c);
    a.status = a.rec.status;
    a.body = a.rec.body;
    return a;
  }

  // Writes straight to disk below files/<user>, not through the store or the handler, so no
  // observer hears of the file and only a scan finds it.
  void writeUserFile(std::int64_t user, const std::string& rel, const std::string& data) {
    const auto p = dir_ / "files" / std::to_string(user) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }

  std::filesystem::path dir_;
  std::unique_ptr<meta::DB> db_;
  std::unique_ptr<storage::LocalStorage> store_;
  std::unique_ptr<Handler> handler_;
};

}  // namespace orventa::media::handlertest
