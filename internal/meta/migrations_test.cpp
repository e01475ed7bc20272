#include "internal/meta/migrations.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "internal/meta/testutil_test.h"

namespace orventa::meta {
namespace {

using testing::MustExec;
using testing::MustInt;
using testing::MustOpen;
using testing::MustText;
using testing::TempDir;

// Every schema object as "type name -> sql".
std::map<std::string, std::string> schemaObjects(DB& db) {
  std::map<std::string, std::string> out;
  // IFNULL turns the NULL sql of automatic indexes, such as those SQLite builds for UNIQUE
  // constraints, into an empty string, so those objects still appear as keys.
  auto st = db.Query("SELECT type, name, IFNULL(sql, '') FROM sqlite_master", {}, [&](const Row& r) {
    out[r.Text(0) + " " + r.Text(1)] = r.Text(2);
    return true;
  });
  // A failed query is recorded as a test failure, but the map gathered so far is still returned,
  // so the caller's own comparisons run and report as well.
  EXPECT_TRUE(st.has_value());
  return out;
}

// "name type notnull default pk" per column, in table order.
std::vector<std::string> columns(DB& db, const std::string& table) {
  std::vector<std::string> out;
  auto st = db.Query("SELECT name, type, \"notnull\", IFNULL(dflt_value, '-'), pk FROM pragma_table_info(?1)",
                     {Arg(table)}, [&](const Row& r) {
                       out.push_back(r.Text(0) + " " + r.Text(1) + " " + r.Text(2) + " " + r.Text(3) + " " +
                                     r.Text(4));
                       return true;
                     });
  EXPECT_TRUE(st.has_value());
  return out;
}

// Key columns of an index, with " DESC" on descending ones.
std::vector<std::string> indexColumns(DB& db, const std::string& index) {
  std::vector<std::string> out;
  // index_xinfo also lists auxiliary columns such as the rowid with key = 0. Filtering on key = 1
  // leaves only the declared key columns, and ordering by seqno keeps them in declared order.
  auto st = db.Query("SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno",
                     {Arg(index)}, [&](const Row& r) {
                       out.push_back(r.Text(0) + (r.Int64(1) ? " DESC" : ""));
                       return true;
                     });
  EXPECT_TRUE(st.has_value());
  return out;
}

// Each test gets its own folder and database file, so no state passes between tests.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed open has already been reported by MustOpen; the ASSERT stops the test before
    // anything uses a null db_.
    db_ = MustOpen(dir_.file("orventa.db"));
    ASSERT_NE(db_, nullptr);
  }
  void migrate() {
    // A fatal failure here ends only this helper, not the calling test, so later steps in the test
    // still run and may report follow-on failures.
    auto st = Migrate(*db_);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // The email is built from the name, so repeating a name fails on both unique columns. In a
  // freshly created table, ids start at 1 in insertion order. The fixed timestamps let tests see
  // whether Migrate rewrote updated_at.
  void addUser(const std::string& name, const std::string& role, int disabled = 0) {
    MustExec(*db_,
             "INSERT INTO users (username, email, password_hash, role, disabled, created_at, updated_at) "
             "VALUES (?1, ?2, 'h', ?3, ?4, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
             {Arg(name), Arg(name + "@example.org"), Arg(role), Arg(disabled)});
  }
  // The expiry lies far in the future and revoked keeps its default of 0, so the token counts as
  // live.
  void addRefreshToken(std::int64_t user_id, const std::string& hash) {
    MustExec(*db_,
             "INSERT INTO refresh_tokens (user_id, token_hash, expires_at, created_at) "
             "VALUES (?1, ?2, '2099-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
             {Arg(user_id), Arg(hash)});
  }
  // dir_ is declared before db_, so it is destroyed after it: the database closes before its
  // folder is removed.
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(MigrateTest, FreshDatabaseGetsTheWholeSchema) {
  migrate();
  const auto objects = schemaObjects(*db_);
  // The test checks only that each name is present, so extra objects in the schema do not fail it.
  for (const char* name :
       {"table users", "table refresh_tokens", "index idx_refresh_tokens_user_id", "index idx_refresh_tokens_token_hash",
        "table password_reset_tokens", "index idx_password_reset_tokens_hash", "table notes", "index idx_notes_user_id",
        "index idx_notes_user_deleted", "table notes_fts", "table media_assets", "index idx_media_assets_user_time",
        "index idx_media_assets_thumbnail_status", "table backup_assets", "index idx_backup_assets_user_hash",
        "index idx_backup_assets_user_status_time"}) {
    EXPECT_TRUE(objects.contains(name)) << name;
  }

  // Each string reads "name type notnull default pk", as built by columns().
  EXPECT_EQ(columns(*db_, "users"), (std::vector<std::string>{
                                        "id INTEGER 0 - 1",
                                        "username TEXT 1 - 0",
                                        "email TEXT 1 - 0",
                                        "password_hash TEXT 1 - 0",
                                        "role TEXT 1 'user' 0",
                                        "disabled INTEGER 1 0 0",
                                        "token_version INTEGER 1 1 0",
                                        "created_at TEXT 1 - 0",
                                        "updated_at TEXT 1 - 0",
                                    }));
  EXPECT_EQ(columns(*db_, "refresh_tokens"), (std::vector<std::string>{
                                                 "id INTEGER 0 - 1",
                                                 "user_id INTEGER 1 - 0",
                                                 "token_hash TEXT 1 - 0",
                                                 "expires_at TEXT 1 - 0",
                                                 "revoked INTEGER 1 0 0",
                                                 "created_at TEXT 1 - 0",
                                             }));
  EXPECT_EQ(columns(*db_, "password_reset_tokens"), (std::vector<std::string>{
                                                        "id INTEGER 0 - 1",
                                                        "user_id INTEGER 1 - 0",
                                                        "token_hash TEXT 1 - 0",
                                                        "expires_at TEXT 1 - 0",
                                                        "used_at TEXT 0 - 0",
                                                        "created_at TEXT 1 - 0",
                                                    }));
  EXPECT_EQ(columns(*db_, "notes"), (std::vector<std::string>{
                                        "id INTEGER 0 - 1",
                                        "user_id INTEGER 1 - 0",
                                        "title TEXT 1 '' 0",
                                        "path TEXT 1 - 0",
                                        "created_at TEXT 1 - 0",
                                        "updated_at TEXT 1 - 0",
                                        "deleted_at TEXT 0 - 0",
                                    }));
  EXPECT_EQ(columns(*db_, "media_assets"), (std::vector<std::string>{
                                               "id INTEGER 0 - 1",
                                               "user_id INTEGER 1 - 0",
                                               "path TEXT 1 - 0",
                                               "name TEXT 1 - 0",
                                               "size INTEGER 1 - 0",
                                               "kind TEXT 1 - 0",
                                               "mod_time TEXT 1 - 0",
                                               "original_time TEXT 1 '' 0",
                                               "version_key TEXT 1 - 0",
                                               "thumbnail_status TEXT 1 'pending' 0",
                                               "thumbnail_path TEXT 1 '' 0",
                                               "thumbnail_error TEXT 1 '' 0",
                                               "created_at TEXT 1 - 0",
                                               "updated_at TEXT 1 - 0",
                                           }));
  EXPECT_EQ(columns(*db_, "backup_assets"), (std::vector<std::string>{
                                                "id INTEGER 0 - 1",
                                                "user_id INTEGER 1 - 0",
                                                "device_id TEXT 1 - 0",
                                                "source_asset_id TEXT 1 - 0",
                                                "original_name TEXT 1 - 0",
                                                "kind TEXT 1 - 0",
                                                "size INTEGER 1 - 0",
                                                "content_hash TEXT 1 - 0",
                                                "captured_at INTEGER 1 - 0",
                                                "modified_at INTEGER 1 - 0",
                                                "target_path TEXT 1 - 0",
                                                "status TEXT 1 'pending' 0",
                                                "last_error TEXT 1 '' 0",
                                                "created_at TEXT 1 - 0",
                                                "updated_at TEXT 1 - 0",
                                                "completed_at TEXT 0 - 0",
                                            }));

  using V = std::vector<std::string>;
  // Key order and direction decide which ORDER BY clauses can read an index without sorting, so
  // both are pinned here.
  EXPECT_EQ(indexColumns(*db_, "idx_refresh_tokens_user_id"), V{"user_id"});
  EXPECT_EQ(indexColumns(*db_, "idx_refresh_tokens_token_hash"), V{"token_hash"});
  EXPECT_EQ(indexColumns(*db_, "idx_password_reset_tokens_hash"), V{"token_hash"});
  EXPECT_EQ(indexColumns(*db_, "idx_notes_user_id"), V{"user_id"});
  EXPECT_EQ(indexColumns(*db_, "idx_notes_user_deleted"), (V{"user_id", "deleted_at"}));
  EXPECT_EQ(indexColumns(*db_, "idx_media_assets_user_time"), (V{"user_id", "mod_time DESC", "id DESC"}));
  EXPECT_EQ(indexColumns(*db_, "idx_media_assets_thumbnail_status"), (V{"thumbnail_status", "updated_at"}));
  EXPECT_EQ(indexColumns(*db_, "idx_backup_assets_user_hash"), (V{"user_id", "content_hash", "status"}));
  EXPECT_EQ(indexColumns(*db_, "idx_backup_assets_user_status_time"),
            (V{"user_id", "status", "captured_at", "id"}));

  // The full-text table keeps its own text and ranks matches.
  EXPECT_NE(objects.at("table notes_fts").find("fts5"), std::string::npos);
  // FTS5 columns carry no declared type, which leaves an empty field and hence two spaces in each
  // string.
  EXPECT_EQ(columns(*db_, "notes_fts"), (std::vector<std::string>{"title  0 - 0", "body  0 - 0",
                                                                  "note_id  0 - 0", "user_id  0 - 0"}));
  MustExec(*db_, "INSERT INTO notes_fts (title, body, note_id, user_id) VALUES ('Café', 'naïve body', 7, 1)");
  // A search for "cafe" finds the row titled 'Café', so the tokenizer folds diacritics when
  // matching.
  EXPECT_EQ(MustInt(*db_, "SELECT note_id FROM notes_fts WHERE notes_fts MATCH ?1", {Arg("cafe")}), 7);
  // A column filter on note_id matches nothing: note_id is stored with the row but is not
  // searchable text.
  EXPECT_EQ(MustInt(*db_, "SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'note_id:7'"), 0);
}

// The plan of each note listing (in the shapes the note repository runs)
// walks an index in the listing's order: no table scan and no sort, so a
// page costs the walk up to its offset whatever the number of notes.
TEST_F(MigrateTest, NoteListingsWalkAnIndexInTheirOrder) {
  migrate();
  struct Case {
    const char* name;
    const char* sql;
    const char* index;
  };
  // Each case names a fragment that must appear in the plan. The count case expects a covering
  // index, since counting never needs the table rows.
  const Case cases[] = {
      {"changed", "SELECT id, user_id, title, path, created_at, updated_at FROM notes "
                  "WHERE user_id = ?1 AND deleted_at IS NULL ORDER BY updated_at DESC LIMIT ?2 OFFSET ?3",
       "idx_notes_user_live_updated"},
      {"created", "SELECT id, user_id, title, path, created_at, updated_at FROM notes "
                  "WHERE user_id = ?1 AND deleted_at IS NULL ORDER BY created_at DESC, id DESC LIMIT ?2 OFFSET ?3",
       "idx_notes_user_live_created"},
      {"title", "SELECT id, user_id, title, path, created_at, updated_at FROM notes "
                "WHERE user_id = ?1 AND deleted_at IS NULL ORDER BY title COLLATE NOCASE, id LIMIT ?2 OFFSET ?3",
       "idx_notes_user_live_title"},
      {"count", "SELECT count(*) FROM notes WHERE user_id = ?1 AND deleted_at IS NULL", "COVERING INDEX"},
  };
  // A few rows, so the planner has something to weigh.
  addUser("ann", "admin");
  // Rows with i % 4 == 0 (i = 0, 4, 8, 12, 16) are live, so 5 notes are live and 15 are deleted.
  // Their updated_at days cycle through 1 to 9, so the sorted columns hold repeated values.
  for (int i = 0; i < 20; ++i) {
    MustExec(*db_,
             "INSERT INTO notes (user_id, title, path, created_at, updated_at, deleted_at) "
             "VALUES (1, ?1, '', '2024-01-01T00:00:00Z', ?2, ?3)",
             {Arg("t" + std::to_string(i)), Arg("2024-01-0" + std::to_string(1 + i % 9) + "T00:00:00Z"),
              i % 4 == 0 ? Value(Null{}) : Arg("2024-02-01T00:00:00Z")});
  }
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string plan;
    const std::string sql = tc.sql;
    // Listings bind user 1, limit 100 and offset 50000, and the count binds only the user. The
    // plan does not depend on whether the offset goes past the 20 rows.
    const std::vector<Value> args = sql.find("?3") != std::string::npos
                                        ? std::vector<Value>{Arg(1), Arg(100), Arg(50000)}
                                        : std::vector<Value>{Arg(1)};
    auto st = db_->Query("EXPLAIN QUERY PLAN " + sql, args,
                         [&](const Row& r) {
                           // Column 3 of EXPLAIN QUERY PLAN is the readable detail text of each
                           // plan step.
                           plan += r.Text(3) + "\n";
                           return true;
                         });
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_NE(plan.find(tc.index), std::string::npos) << plan;
    // deleted_at IS NULL shows up as an equality on the index, so both leading index columns
    // narrow the walk.
    EXPECT_NE(plan.find("user_id=? AND deleted_at=?"), std::string::npos) << plan;
    // A temporary B-tree in the plan means a sort step, and SCAN notes means a full table scan;
    // each listing must avoid both.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN notes"), std::string::npos) << plan;
  }
}

// A database from before the substring index gets it empty, with the
// record of a background fill that starts at the newest note; no notes, no
// fill. Later runs leave both as the note code keeps them.
TEST_F(MigrateTest, SubstringIndexOfExistingNotesIsLeftToTheFill) {
  migrate();
  // A fresh database with no notes gets no fill record.
  EXPECT_EQ(MustInt(*db_, "SELECT count(*) FROM notes_trigram_fill"), 0);
  addUser("ann", "admin");
  // Dropping the table makes the database look as if it predates the substring index.
  MustExec(*db_, "DROP TABLE notes_trigram");
  for (const char* title : {"one", "two"}) {
    MustExec(*db_,
             "INSERT INTO notes (user_id, title, path, created_at, updated_at) "
             "VALUES (1, ?1, '', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
             {Arg(title)});
  }
  // The full-text row holds a body that appears in no notes row, so it is only present while the
  // migration runs.
  MustExec(*db_, "INSERT INTO notes_fts (rowid, title, body, note_id, user_id) VALUES (1, 'one', '自托管', 1, 1)");
  migrate();
  EXPECT_EQ(MustInt(*db_, "SELECT count(*) FROM notes_trigram"), 0);
  // With notes 1 and 2 present, below is 3, one past the newest id.
  EXPECT_EQ(MustInt(*db_, "SELECT below FROM notes_trigram_fill WHERE id = 1"), 3);

  // Progress stored by the fill must survive a later migrate() rather than being reset to 3.
  MustExec(*db_, "UPDATE notes_trigram_fill SET below = 2");
  migrate();
  EXPECT_EQ(MustInt(*db_, "SELECT below FROM notes_trigram_fill WHERE id = 1"), 2);
  // Once the record is gone and notes_trigram exists, migrate() does not create the record again.
  MustExec(*db_, "DELETE FROM notes_trigram_fill");
  migrate();
  EXPECT_EQ(MustInt(*db_, "SELECT count(*) FROM notes_trigram_fill"), 0);
}

TEST_F(MigrateTest, SecondRunChangesNothing) {
  migrate();
  addUser("ann", "admin");
  addRefreshToken(1, "h1");
  // Snapshot of every object's SQL, so any created, dropped or rewritten object shows up on
  // comparison.
  const auto before = schemaObjects(*db_);
  const std::string updated = MustText(*db_, "SELECT updated_at FROM users WHERE id = 1");
  migrate();
  EXPECT_EQ(schemaObjects(*db_), before);
  // The account is already an administrator, so the repair does not run and token_version stays at
  // its default of 1.
  EXPECT_EQ(MustInt(*db_, "SELECT token_version FROM users WHERE id = 1"), 1);
  EXPECT_EQ(MustText(*db_, "SELECT updated_at FROM users WHERE id = 1"), updated);
  EXPECT_EQ(MustInt(*db_, "SELECT revoked FROM refresh_tokens"), 0);
}

TEST_F(MigrateTest, OldDatabaseGainsColumnsWithDefaults) {
  // A hand-built old layout. users lacks disabled and token_version, and media_assets lacks
  // original_time; each table holds one row to be carried over.
  ASSERT_TRUE(db_->ExecScript(R"sql(
    CREATE TABLE users (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      username TEXT NOT NULL UNIQUE,
      email TEXT NOT NULL UNIQUE,
      password_hash TEXT NOT NULL,
      role TEXT NOT NULL DEFAULT 'user',
      created_at TEXT NOT NULL,
      updated_at TEXT NOT NULL
    );
    CREATE TABLE media_assets (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      user_id INTEGER NOT NULL,
      path TEXT NOT NULL,
      name TEXT NOT NULL,
      size INTEGER NOT NULL,
      kind TEXT NOT NULL,
      mod_time TEXT NOT NULL,
      version_key TEXT NOT NULL,
      thumbnail_status TEXT NOT NULL DEFAULT 'pending',
      thumbnail_path TEXT NOT NULL DEFAULT '',
      thumbnail_error TEXT NOT NULL DEFAULT '',
      created_at TEXT NOT NULL,
      updated_at TEXT NOT NULL,
      UNIQUE(user_id, path),
      FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
    );
    INSERT INTO users (username, email, password_hash, role, created_at, updated_at)
      VALUES ('old', 'old@example.org', 'h', 'admin', 't', 't');
    INSERT INTO media_assets (user_id, path, name, size, kind, mod_time, version_key, created_at, updated_at)
      VALUES (1, 'a.jpg', 'a.jpg', 1, 'image', 't', 'k', 't', 't');
  )sql").has_value());

  migrate();
  EXPECT_EQ(MustInt(*db_, "SELECT disabled FROM users WHERE id = 1"), 0);
  EXPECT_EQ(MustInt(*db_, "SELECT token_version FROM users WHERE id = 1"), 1);
  EXPECT_EQ(MustText(*db_, "SELECT original_time FROM media_assets WHERE id = 1"), "");
  // The added NOT NULL column with default '' fills existing rows, so no NULL is left behind.
  EXPECT_EQ(MustInt(*db_, "SELECT COUNT(*) FROM media_assets WHERE original_time IS NULL"), 0);
  // The tables missing before were created alongside.
  EXPECT_TRUE(schemaObjects(*db_).contains("table backup_assets"));
  // A second run must accept the columns that are already present; any error fails the ASSERT
  // inside migrate().
  migrate();
}

TEST_F(MigrateTest, AdministratorRepair) {
  struct Account {
    std::string name;
    std::string role;
    int disabled;
  };
  struct Case {
    const char* name;
    std::vector<Account> accounts;
    bool repaired;
  };
  // "disabled administrator counts" shows that a disabled admin still blocks the repair. "role
  // must match exactly" shows that 'Admin' and 'admin ' are not administrators. In "no
  // administrator", the oldest account is disabled and must come out enabled.
  const Case cases[] = {
      {"no users", {}, false},
      {"no administrator", {{"bob", "user", 1}, {"carl", "user", 0}, {"dora", "user", 0}}, true},
      {"disabled administrator counts", {{"bob", "user", 0}, {"adm", "admin", 1}}, false},
      {"active administrator", {{"adm", "admin", 0}, {"bob", "user", 0}}, false},
      {"role must match exactly", {{"bob", "Admin", 0}, {"carl", "admin ", 0}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Each case starts from its own file that has been migrated once, so the accounts are added
    // after the tables exist.
    db_ = MustOpen(dir.file("repair.db"));
    ASSERT_NE(db_, nullptr);
    migrate();
    for (const auto& a : c.accounts) addUser(a.name, a.role, a.disabled);
    if (!c.accounts.empty()) {
      // The first id is not 1 in general: make gaps so "smallest id" matters.
      MustExec(*db_, "UPDATE users SET id = id + 10");
      // One token belongs to the oldest account (id 11) and one to the newest (10 + count), so the
      // checks can tell whether revocation reaches beyond the repaired account.
      addRefreshToken(11, "t-first");
      addRefreshToken(static_cast<std::int64_t>(10 + c.accounts.size()), "t-last");
    }
    migrate();

    // With no accounts, no tokens exist and SUM would be NULL, so the expected count of 0 is used
    // instead.
    const std::int64_t revoked = c.accounts.empty() ? 0 : MustInt(*db_, "SELECT SUM(revoked) FROM refresh_tokens");
    const std::int64_t admins = MustInt(*db_, "SELECT COUNT(*) FROM users WHERE role = 'admin'");
    if (c.repaired) {
      EXPECT_EQ(MustText(*db_, "SELECT role FROM users WHERE id = 11"), "admin");
      EXPECT_EQ(MustInt(*db_, "SELECT disabled FROM users WHERE id = 11"), 0);
      // The repaired account's token_version moves from its default of 1 to 2.
      EXPECT_EQ(MustInt(*db_, "SELECT token_version FROM users WHERE id = 11"), 2);
      const std::string updated = MustText(*db_, "SELECT updated_at FROM users WHERE id = 11");
      EXPECT_TRUE(std::regex_match(updated, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)"))) << updated;
      // The repair writes the current time in whole seconds, so updated_at must differ from the
      // fixed value set by addUser.
      EXPECT_NE(updated, "2024-01-01T00:00:00Z");
      EXPECT_EQ(admins, 1);
      // Both tokens are revoked, not only the repaired account's.
      EXPECT_EQ(revoked, 2);
      // Revoked tokens are not turned into sessions, so the run that repairs leaves
      // refresh_sessions empty.
      EXPECT_EQ(MustInt(*db_, "SELECT COUNT(*) FROM refresh_sessions"), 0);
      // Only id 11 is bumped. With 3 accounts, ids 12 and 13 keep version 1 each, so their sum is
      // 2 = 3 - 1.
      EXPECT_EQ(MustInt(*db_, "SELECT SUM(token_version) FROM users WHERE id > 11"),
                static_cast<std::int64_t>(c.accounts.size() - 1));
      // Once repaired, the next start leaves everything alone.
      migrate();
      EXPECT_EQ(MustInt(*db_, "SELECT token_version FROM users WHERE id = 11"), 2);
    } else {
      EXPECT_EQ(revoked, 0);
      if (!c.accounts.empty()) {
        // Without a repair, every account keeps version 1, so the sum equals the number of
        // accounts.
        EXPECT_EQ(MustInt(*db_, "SELECT SUM(token_version) FROM users"),
                  static_cast<std::int64_t>(c.accounts.size()));
        EXPECT_EQ(MustText(*db_, "SELECT role FROM users WHERE id = 11"), c.accounts[0].role);
        // Both live tokens become sessions when no repair revokes them.
        EXPECT_EQ(MustInt(*db_, "SELECT COUNT(*) FROM refresh_sessions"), 2);
      } else {
        EXPECT_EQ(admins, 0);
      }
    }
  }
}

TEST_F(MigrateTest, DeletingAUserCascades) {
  migrate();
  addUser("ann", "admin");
  addUser("bob", "user");
  for (std::int64_t uid : {1, 2}) {
    const std::vector<Value> a{Arg(uid)};
    // Concatenating the user id gives each token a distinct hash, as in 'r1' and 'r2'.
    MustExec(*db_, "INSERT INTO refresh_tokens (user_id, token_hash, expires_at, created_at) VALUES (?1, 'r' || ?1, 'e', 'c')", a);
    MustExec(*db_, "INSERT INTO password_reset_tokens (user_id, token_hash, expires_at, created_at) VALUES (?1, 'p' || ?1, 'e', 'c')", a);
    MustExec(*db_, "INSERT INTO notes (user_id, path, created_at, updated_at) VALUES (?1, 'notes/x.md', 'c', 'u')", a);
    MustExec(*db_, "INSERT INTO notes_fts (title, body, note_id, user_id) VALUES ('t', 'b', ?1, ?1)", a);
    MustExec(*db_,
             "INSERT INTO media_assets (user_id, path, name, size, kind, mod_time, version_key, created_at, updated_at) "
             "VALUES (?1, 'a.jpg', 'a.jpg', 1, 'image', 'm', 'k', 'c', 'u')", a);
    MustExec(*db_,
             "INSERT INTO backup_assets (user_id, device_id, source_asset_id, original_name, kind, size, content_hash, "
             "captured_at, modified_at, target_path, created_at, updated_at) "
             "VALUES (?1, 'dev', 'src', 'a.jpg', 'photo', 1, 'h', 0, 0, 'p', 'c', 'u')", a);
  }
  // The connection enforces foreign keys, so deleting user 1 removes that user's rows in every
  // table declared with ON DELETE CASCADE.
  MustExec(*db_, "DELETE FROM users WHERE id = 1");
  for (const char* table : {"refresh_tokens", "password_reset_tokens", "notes", "media_assets", "backup_assets"}) {
    EXPECT_EQ(MustInt(*db_, std::string("SELECT COUNT(*) FROM ") + table + " WHERE user_id = 1"), 0) << table;
    EXPECT_EQ(MustInt(*db_, std::string("SELECT COUNT(*) FROM ") + table + " WHERE user_id = 2"), 1) << table;
  }
  // The full-text rows have no foreign key and stay.
  EXPECT_EQ(MustInt(*db_, "SELECT COUNT(*) FROM notes_fts"), 2);

  // Rows of unknown users are refused.
  auto orphan = db_->Exec("INSERT INTO notes (user_id, path, created_at, updated_at) VALUES (99, 'p', 'c', 'u')");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");
}

TEST_F(MigrateTest, UniqueConstraints) {
  migrate();
  addUser("ann", "admin");
  auto same_name = db_->Exec(
      "INSERT INTO users (username, email, password_hash, created_at, updated_at) VALUES ('ann', 'x@y', 'h', 'c', 'u')");
  ASSERT_FALSE(same_name.has_value());
  // SQLite names the offending column in the message, so each unique column is checked on its own.
  EXPECT_EQ(same_name.error().message(), "UNIQUE constraint failed: users.username");
  auto same_mail = db_->Exec(
      "INSERT INTO users (username, email, password_hash, created_at, updated_at) "
      "VALUES ('ann2', 'ann@example.org', 'h', 'c', 'u')");
  ASSERT_FALSE(same_mail.has_value());
  EXPECT_EQ(same_mail.error().message(), "UNIQUE constraint failed: users.email");
  const char* media =
      "INSERT INTO media_assets (user_id, path, name, size, kind, mod_time, version_key, created_at, updated_at) "
      "VALUES (1, 'a.jpg', 'a.jpg', 1, 'image', 'm', 'k', 'c', 'u')";
  MustExec(*db_, media);
  auto dup_media = db_->Exec(media);
  ASSERT_FALSE(dup_media.has_value());
  // The media insert repeats the same user and path, which the UNIQUE(user_id, path) pair refuses.
  EXPECT_TRUE(IsUniqueConstraint(dup_media.error()));
}

TEST_F(MigrateTest, OtherErrorsStopMigration) {
  // A view where a table belongs: the schema script skips the name, the
  // column addition then fails with an error that is not tolerated.
  ASSERT_TRUE(db_->ExecScript("CREATE VIEW users AS SELECT 1 AS id").has_value());
  auto st = Migrate(*db_);
  ASSERT_FALSE(st.has_value());
  // The text comes from SQLite, and Migrate returns it without rewording.
  EXPECT_EQ(st.error().message(), "Cannot add a column to a view");
}

// Sign-ins made before sessions were recorded show up as sessions; used,
// revoked or expired tokens do not, and a second run adds nothing.
TEST_F(MigrateTest, LiveRefreshTokensBecomeSessions) {
  migrate();
  addUser("ann", "admin");
  addRefreshToken(1, "live");
  addRefreshToken(1, "revoked");
  MustExec(*db_, "UPDATE refresh_tokens SET revoked = 1 WHERE token_hash = 'revoked'");
  MustExec(*db_,
           "INSERT INTO refresh_tokens (user_id, token_hash, expires_at, created_at) "
           "VALUES (1, 'expired', '2001-01-01T00:00:00Z', '2000-12-01T00:00:00Z')");
  // Running twice checks that the copy into refresh_sessions adds no duplicates.
  migrate();
  migrate();
  EXPECT_EQ(MustInt(*db_, "SELECT COUNT(*) FROM refresh_sessions"), 1);
  // A copied session reuses the token id as its session id and takes the token's created_at.
  EXPECT_EQ(MustText(*db_,
                     "SELECT r.token_hash FROM refresh_sessions s JOIN refresh_tokens r ON r.id = s.token_id "
                     "WHERE s.session_id = s.token_id AND s.user_id = 1 AND s.created_at = r.created_at"),
            "live");
}

}  // namespace
}  // namespace orventa::meta
