/*
 * Runs the account repository against a freshly migrated database file for each test. The
 * RepositoryTest fixture opens the database in a temporary directory, migrates it and builds a
 * Repository on the handle. Its helpers create accounts through the repository but insert refresh
 * tokens with plain SQL, and they read token_version, revoked counts and roles straight from the
 * tables, so results are checked in the rows themselves. ResetTokenTest adds expiry and used_at
 * helpers. Every test relies on creation order: the first account made in a fixture becomes the
 * administrator, which the admin-guard tests depend on.
 */
#include "internal/user/repository.h"

#include <gtest/gtest.h>

#include "internal/http/json.h"
#include "internal/meta/migrations.h"
#include "internal/meta/testutil_test.h"

namespace orventa::user {
namespace {

using meta::Arg;
using meta::testing::MustExec;
using meta::testing::MustInt;
using meta::testing::MustText;

class RepositoryTest : public ::testing::Test {
 protected:
  // The ASSERTs end the test at once if opening or migrating fails, because every repository
  // statement needs the migrated tables.
  void SetUp() override {
    db_ = meta::testing::MustOpen(dir_.file("test.db"));
    ASSERT_TRUE(db_);
    ASSERT_TRUE(meta::Migrate(*db_).has_value());
    repo_ = std::make_unique<Repository>(*db_);
  }

  User NewUser(const std::string& name, const std::string& email = "") {
    User u;
    u.Username = name;
    u.Email = email.empty() ? name + "@example.com" : email;
    u.PasswordHash = "hash-of-" + name;
    u.CreatedAt = meta::NowSeconds();
    u.UpdatedAt = u.CreatedAt;
    return u;
  }

  // A failed Create is recorded with its message but does not stop the test, and the ID left in
  // the account (0 by default) is returned.
  std::int64_t MustCreate(const std::string& name, bool open = true) {
    User u = NewUser(name);
    auto st = repo_->Create(u, open);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    return u.ID;
  }

  // The far-future expiry keeps the token live, so a later change of its revoked column can only
  // come from the repository ending sessions.
  void AddRefreshToken(std::int64_t user_id, const std::string& hash) {
    MustExec(*db_,
             "INSERT INTO refresh_tokens (user_id, token_hash, expires_at, created_at) VALUES (?, ?, "
             "'2999-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
             {Arg(user_id), Arg(hash)});
  }

  // Each operation that ends sessions is expected to raise this by one, starting at 1 after
  // creation.
  std::int64_t Version(std::int64_t id) { return MustInt(*db_, "SELECT token_version FROM users WHERE id = ?", {Arg(id)}); }
  // Counts only tokens with revoked = 1. Rows that Delete removes disappear from this count rather
  // than showing as revoked.
  std::int64_t Revoked(std::int64_t id) {
    return MustInt(*db_, "SELECT COUNT(*) FROM refresh_tokens WHERE user_id = ? AND revoked = 1", {Arg(id)});
  }
  std::string RoleOf(std::int64_t id) { return MustText(*db_, "SELECT role FROM users WHERE id = ?", {Arg(id)}); }

  // Declared before db_ so it outlives the database. Members are destroyed in reverse order: repo_
  // first, then db_, then the directory.
  meta::testing::TempDir dir_;
  std::unique_ptr<meta::DB> db_;
  std::unique_ptr<Repository> repo_;
};

// Trace: alice, created with registration closed, becomes admin with a positive ID and version 1.
// Bob is then refused with registration closed, and the row count stays 1. A second bob succeeds
// once registration is open, as a user with a larger ID.
TEST_F(RepositoryTest, FirstAccountIsAdminEvenWhenRegistrationIsClosed) {
  User first = NewUser("alice");
  ASSERT_TRUE(repo_->Create(first, false).has_value());
  EXPECT_EQ(first.Role, "admin");
  EXPECT_GT(first.ID, 0);
  EXPECT_EQ(first.TokenVersion, 1);

  User closed = NewUser("bob");
  auto st = repo_->Create(closed, false);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrRegistrationClosed));
  EXPECT_EQ(MustInt(*db_, "SELECT COUNT(*) FROM users"), 1);

  // Reusing the name bob shows that the refused insert left no row that would clash on the unique
  // name.
  User open = NewUser("bob");
  ASSERT_TRUE(repo_->Create(open, true).has_value());
  EXPECT_EQ(open.Role, "user");
  EXPECT_GT(open.ID, first.ID);
}

// With no account yet, registration is allowed whatever the flag. After the first account, the
// answer follows the flag.
TEST_F(RepositoryTest, RegistrationAllowed) {
  EXPECT_EQ(repo_->RegistrationAllowed(false), true);
  EXPECT_EQ(repo_->RegistrationAllowed(true), true);
  MustCreate("alice");
  EXPECT_EQ(repo_->RegistrationAllowed(false), false);
  EXPECT_EQ(repo_->RegistrationAllowed(true), true);
}

// Names and addresses compare byte for byte, so alice and Alice coexist. An exact repeat of either
// the name or the address fails and adds no row, leaving two accounts.
TEST_F(RepositoryTest, NamesAndAddressesAreExactAndUnique) {
  MustCreate("alice");
  User upper = NewUser("Alice", "Alice@example.com");
  EXPECT_TRUE(repo_->Create(upper, true).has_value()) << "letter case makes a different account";

  User dup_name = NewUser("alice", "other@example.com");
  auto st = repo_->Create(dup_name, true);
  ASSERT_FALSE(st.has_value());
  // Matched as a substring, because the message carries the database's own wording rather than a
  // repository error value.
  EXPECT_NE(st.error().message().find("UNIQUE constraint failed"), std::string::npos) << st.error().message();

  User dup_mail = NewUser("carol", "alice@example.com");
  st = repo_->Create(dup_mail, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_EQ(MustInt(*db_, "SELECT COUNT(*) FROM users"), 2);

  auto a = repo_->GetByUsername("alice");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Email, "alice@example.com");
  EXPECT_EQ(a->PasswordHash, "hash-of-alice");
  EXPECT_EQ(repo_->GetByUsername("Alice")->Email, "Alice@example.com");
  EXPECT_EQ(repo_->GetByEmail("Alice@example.com")->Username, "Alice");
  EXPECT_EQ(repo_->GetByID(a->ID)->Username, "alice");
  // Lookups neither fold case nor trim, so ALICE and a trailing space both miss.
  EXPECT_TRUE(repo_->GetByUsername("ALICE").error().Is(ErrUserNotFound));
  EXPECT_TRUE(repo_->GetByUsername("alice ").error().Is(ErrUserNotFound));
  EXPECT_TRUE(repo_->GetByEmail("nobody@example.com").error().Is(ErrUserNotFound));
  EXPECT_TRUE(repo_->GetByID(999).error().Is(ErrUserNotFound));
}

// The serialized text must hold exactly the seven client fields in their documented order, with no
// password_hash or token_version. An empty vector must give an empty JSON array.
TEST_F(RepositoryTest, JSONFormHidesHashAndVersion) {
  std::int64_t id = MustCreate("alice");
  auto u = repo_->GetByID(id);
  std::string json = http::SerializeJSON(ToJSON(*u));
  EXPECT_EQ(json, R"({"id":)" + std::to_string(id) +
                      R"(,"username":"alice","email":"alice@example.com","role":"admin","disabled":false,"created_at":")" +
                      u->CreatedAt + R"(","updated_at":")" + u->UpdatedAt + R"("})");
  EXPECT_EQ(http::SerializeJSON(ToJSON(std::vector<User>{})), "[]");
}

// Disabled accounts are still listed, and the order follows the ascending ids handed out at
// creation.
TEST_F(RepositoryTest, ListAllByIDIncludingDisabled) {
  auto empty = repo_->List();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  std::int64_t a = MustCreate("alice");
  std::int64_t b = MustCreate("bob");
  std::int64_t c = MustCreate("carol");
  ASSERT_TRUE(repo_->SetDisabled(b, true).has_value());
  auto list = repo_->List();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, a);
  EXPECT_EQ((*list)[1].ID, b);
  EXPECT_TRUE((*list)[1].Disabled);
  EXPECT_EQ((*list)[2].ID, c);
}

TEST_F(RepositoryTest, UpdateRoleChecksRoleAndID) {
  std::int64_t a = MustCreate("alice");
  // Roles must match exactly: wrong case, an unknown word, the empty string and a trailing space
  // are all refused.
  for (const char* role : {"Admin", "owner", "", "user "}) {
    auto st = repo_->UpdateRole(a, role);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrInvalidRole)) << role;
  }
  EXPECT_TRUE(repo_->UpdateRole(999, "user").error().Is(ErrUserNotFound));
  EXPECT_TRUE(repo_->SetDisabled(999, true).error().Is(ErrUserNotFound));
  // Version is still 1, so none of the refused calls ended alice's sessions.
  EXPECT_EQ(Version(a), 1);
}

// Alice, the first account, is the only enabled admin. Bob starts as a user, and only alice's
// refresh token h1 is watched.
TEST_F(RepositoryTest, LastActiveAdminGuard) {
  std::int64_t admin = MustCreate("alice");
  std::int64_t other = MustCreate("bob");
  AddRefreshToken(admin, "h1");

  // The only enabled administrator can be neither demoted nor disabled,
  // and a refused change changes nothing.
  EXPECT_TRUE(repo_->UpdateRole(admin, "user").error().Is(ErrLastActiveAdmin));
  EXPECT_TRUE(repo_->SetDisabled(admin, true).error().Is(ErrLastActiveAdmin));
  EXPECT_EQ(RoleOf(admin), "admin");
  EXPECT_EQ(Version(admin), 1);
  EXPECT_EQ(Revoked(admin), 0);

  // With a second enabled administrator an admin may demote itself.
  ASSERT_TRUE(repo_->UpdateRole(other, "admin").has_value());
  ASSERT_TRUE(repo_->UpdateRole(admin, "user").has_value());
  EXPECT_EQ(RoleOf(admin), "user");
  // Version going from 1 to 2 and one revoked token show that the demotion ended alice's sessions.
  EXPECT_EQ(Version(admin), 2);
  EXPECT_EQ(Revoked(admin), 1);

  // A disabled administrator does not count as the other one...
  std::int64_t third = MustCreate("carol");
  ASSERT_TRUE(repo_->UpdateRole(third, "admin").has_value());
  ASSERT_TRUE(repo_->SetDisabled(third, true).has_value());
  // Carol is disabled and alice is now a user, so bob is the only enabled admin and disabling him
  // is refused.
  EXPECT_TRUE(repo_->SetDisabled(other, true).error().Is(ErrLastActiveAdmin));
  // ...and demoting it still needs another enabled administrator, which
  // bob is.
  ASSERT_TRUE(repo_->UpdateRole(third, "user").has_value());
  // Enabling is never guarded.
  ASSERT_TRUE(repo_->SetDisabled(third, false).has_value());
}

// Alice, once disabled, is still an admin but no longer an enabled one. That leaves bob as the
// only enabled admin, so his demotion is refused.
TEST_F(RepositoryTest, DemotingTheOnlyDisabledAdminNeedsAnEnabledOne) {
  std::int64_t a = MustCreate("alice");
  std::int64_t b = MustCreate("bob");
  ASSERT_TRUE(repo_->UpdateRole(b, "admin").has_value());
  ASSERT_TRUE(repo_->SetDisabled(a, true).has_value());
  ASSERT_TRUE(repo_->UpdateRole(b, "user").error().Is(ErrLastActiveAdmin));
  // Demoting the disabled one is fine while bob is enabled.
  ASSERT_TRUE(repo_->UpdateRole(a, "user").has_value());
}

// Both calls store the value the account already has, yet each one raises token_version and
// revokes tokens. Bob goes from version 1 to 2 with both of his tokens revoked, then to 3 and 4,
// while alice's token is untouched.
TEST_F(RepositoryTest, UnchangedValuesStillEndSessions) {
  std::int64_t a = MustCreate("alice");
  std::int64_t b = MustCreate("bob");
  AddRefreshToken(b, "hb1");
  AddRefreshToken(b, "hb2");
  AddRefreshToken(a, "ha1");
  ASSERT_TRUE(repo_->UpdateRole(b, "user").has_value());
  EXPECT_EQ(Version(b), 2);
  EXPECT_EQ(Revoked(b), 2);
  EXPECT_EQ(Revoked(a), 0) << "other accounts keep their sessions";
  ASSERT_TRUE(repo_->SetDisabled(b, false).has_value());
  EXPECT_EQ(Version(b), 3);
  ASSERT_TRUE(repo_->SetDisabled(b, true).has_value());
  EXPECT_TRUE(repo_->GetByID(b)->Disabled);
  EXPECT_EQ(Version(b), 4);
}

// Later gives an expiry 900 seconds past the wall clock, so tokens made with it are still
// outstanding. UsedAt turns an unset used_at into the text NULL so it can be compared as a string.
class ResetTokenTest : public RepositoryTest {
 protected:
  std::string Later() { return meta::FormatTimeSeconds(std::time(nullptr) + 900); }
  std::string UsedAt(const std::string& hash) {
    return MustText(*db_, "SELECT COALESCE(used_at, 'NULL') FROM password_reset_tokens WHERE token_hash = ?",
                    {Arg(hash)});
  }
};

// Trace: the reset stores new-hash, raises the version to 2, revokes r1 and stamps used_at. Using
// the same token again fails with ErrUserNotFound and leaves new-hash in place.
TEST_F(ResetTokenTest, OutstandingTokenResetsOnce) {
  std::int64_t a = MustCreate("alice");
  AddRefreshToken(a, "r1");
  ASSERT_TRUE(repo_->CreatePasswordResetToken(a, "t1", Later()).has_value());
  EXPECT_EQ(UsedAt("t1"), "NULL");
  ASSERT_TRUE(repo_->ResetPassword("new-hash", "t1").has_value());
  auto u = repo_->GetByID(a);
  EXPECT_EQ(u->PasswordHash, "new-hash");
  EXPECT_EQ(u->TokenVersion, 2);
  EXPECT_EQ(Revoked(a), 1);
  EXPECT_NE(UsedAt("t1"), "NULL");

  auto again = repo_->ResetPassword("newer-hash", "t1");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrUserNotFound));
  EXPECT_EQ(repo_->GetByID(a)->PasswordHash, "new-hash");
}

// Each new token supersedes the earlier unused ones, so second supersedes first and expired
// supersedes second. Expired itself is past its time, revoked is marked used, and unknown matches
// no row. None of them may reset the password, and the version stays 1.
TEST_F(ResetTokenTest, UnusableTokens) {
  std::int64_t a = MustCreate("alice");
  ASSERT_TRUE(repo_->CreatePasswordResetToken(a, "first", Later()).has_value());
  ASSERT_TRUE(repo_->CreatePasswordResetToken(a, "second", Later()).has_value());
  // A past expiry still stores the token, and the token still supersedes the ones before it.
  ASSERT_TRUE(repo_->CreatePasswordResetToken(a, "expired", "2000-01-01T00:00:00Z").has_value());
  // "expired" superseded "second" too; make one more outstanding token to revoke.
  ASSERT_TRUE(repo_->CreatePasswordResetToken(a, "revoked", Later()).has_value());
  ASSERT_TRUE(repo_->RevokePasswordResetToken("revoked").has_value());
  ASSERT_TRUE(repo_->RevokePasswordResetToken("unknown").has_value()) << "matching no row is no error";

  for (const char* hash : {"first", "second", "expired", "revoked", "unknown"}) {
    auto st = repo_->ResetPassword("x", hash);
    ASSERT_FALSE(st.has_value()) << hash;
    EXPECT_TRUE(st.error().Is(ErrUserNotFound)) << hash;
  }
  EXPECT_EQ(repo_->GetByID(a)->PasswordHash, "hash-of-alice");
  EXPECT_EQ(Version(a), 1);
}

// Alice is created first, so bob is an ordinary user who can be disabled without the admin guard.
// The reset ignores the disabled flag: the hash changes and the account stays disabled.
TEST_F(ResetTokenTest, TokenOfADisabledAccountStillSetsThePassword) {
  MustCreate("alice");
  std::int64_t b = MustCreate("bob");
  ASSERT_TRUE(repo_->CreatePasswordResetToken(b, "tb", Later()).has_value());
  ASSERT_TRUE(repo_->SetDisabled(b, true).has_value());
  ASSERT_TRUE(repo_->ResetPassword("new-hash", "tb").has_value());
  auto u = repo_->GetByID(b);
  EXPECT_EQ(u->PasswordHash, "new-hash");
  EXPECT_TRUE(u->Disabled);
}

// Deletion reaches tables it was never told about (a sharing table added
// later, rows that point at each other without cascades, a full-text index)
// and leaves every other account's rows alone.
TEST_F(RepositoryTest, DeleteRemovesEveryRowOfTheAccountOnly) {
  // Admin is created first so that the last-admin guard never stands in the way of deleting gone.
  const std::int64_t admin = MustCreate("admin");
  const std::int64_t gone = MustCreate("gone");
  const std::int64_t kept = MustCreate("kept");
  // The table is made only by this test, after migration, so clearing it shows that Delete finds
  // user_id tables in the database as it stands. Its note_id reference has no cascade.
  MustExec(*db_,
           "CREATE TABLE shares (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, note_id INTEGER NOT NULL "
           "REFERENCES notes(id))");
  // Each of the two accounts gets exactly one row in every dependent table, so kept's counts must
  // all stay at 1 after gone is deleted.
  for (std::int64_t id : {gone, kept}) {
    MustExec(*db_,
             "INSERT INTO notes (user_id, title, path, created_at, updated_at) VALUES (?, 't', 'p', 'x', 'x')",
             {Arg(id)});
    // Notes are inserted one at a time, so the highest id is the one just added.
    const std::int64_t note = MustInt(*db_, "SELECT MAX(id) FROM notes", {});
    // note_file_states has no user_id column and is tied to the account only through its note.
    MustExec(*db_, "INSERT INTO note_file_states (note_id, inode, size, mtime_ns) VALUES (?, 1, 1, 1)",
             {Arg(note)});
    MustExec(*db_, "INSERT INTO notes_fts (title, body, note_id, user_id) VALUES ('t', 'b', ?, ?)",
             {Arg(note), Arg(id)});
    MustExec(*db_, "INSERT INTO shares (user_id, note_id) VALUES (?, ?)", {Arg(id), Arg(note)});
    MustExec(*db_, "INSERT INTO password_change_required (user_id, created_at) VALUES (?, 'x')", {Arg(id)});
    AddRefreshToken(id, "token-of-" + std::to_string(id));
  }

  ASSERT_TRUE(repo_->Delete(gone).has_value());

  struct Table {
    const char* name;
    const char* count;
  };
  // note_file_states is counted through a join to notes because it has no user_id of its own.
  const Table tables[] = {
      {"users", "SELECT COUNT(*) FROM users WHERE id = ?"},
      {"notes", "SELECT COUNT(*) FROM notes WHERE user_id = ?"},
      {"note_file_states",
       "SELECT COUNT(*) FROM note_file_states s JOIN notes n ON n.id = s.note_id WHERE n.user_id = ?"},
      {"notes_fts", "SELECT COUNT(*) FROM notes_fts WHERE user_id = ?"},
      {"shares", "SELECT COUNT(*) FROM shares WHERE user_id = ?"},
      {"password_change_required", "SELECT COUNT(*) FROM password_change_required WHERE user_id = ?"},
      {"refresh_tokens", "SELECT COUNT(*) FROM refresh_tokens WHERE user_id = ?"},
  };
  for (const Table& t : tables) {
    EXPECT_EQ(MustInt(*db_, t.count, {Arg(gone)}), 0) << t.name;
    EXPECT_EQ(MustInt(*db_, t.count, {Arg(kept)}), 1) << t.name;
  }
  // A total of 1 shows that gone's file-state row was removed. The join count above would also
  // read 0 for a row left behind without its note.
  EXPECT_EQ(MustInt(*db_, "SELECT COUNT(*) FROM note_file_states", {}), 1);
  EXPECT_EQ(MustInt(*db_, "SELECT COUNT(*) FROM users WHERE id = ?", {Arg(admin)}), 1);
  // A second delete finds no account.
  EXPECT_TRUE(repo_->Delete(gone).error().Is(ErrUserNotFound));
}

// Second is an admin but disabled, so first is the only enabled one and cannot be deleted. The
// refusal leaves first's role intact.
TEST_F(RepositoryTest, DeleteKeepsAnEnabledAdministrator) {
  const std::int64_t first = MustCreate("first");
  const std::int64_t second = MustCreate("second");
  ASSERT_TRUE(repo_->UpdateRole(second, kRoleAdmin).has_value());
  ASSERT_TRUE(repo_->SetDisabled(second, true).has_value());
  auto st = repo_->Delete(first);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrLastActiveAdmin));
  EXPECT_EQ(RoleOf(first), "admin");
  // A disabled administrator is not guarded: another enabled one remains.
  EXPECT_TRUE(repo_->Delete(second).has_value());
}

// Trace: the one-time password raises the version by one, revokes t1 and sets the mark. The user's
// own password then clears the mark and replaces the hash. An unknown id fails with
// ErrUserNotFound.
TEST_F(RepositoryTest, SetPasswordEndsSessionsAndMarksOneTimePasswords) {
  const std::int64_t id = MustCreate("pat");
  AddRefreshToken(id, "t1");
  const std::int64_t before = Version(id);
  ASSERT_TRUE(repo_->SetPassword(id, "temp-hash", /*must_change=*/true).has_value());
  EXPECT_EQ(Version(id), before + 1);
  EXPECT_EQ(Revoked(id), 1);
  EXPECT_EQ(repo_->MustChangePassword(id).value(), true);
  ASSERT_TRUE(repo_->SetPassword(id, "own-hash", /*must_change=*/false).has_value());
  EXPECT_EQ(repo_->MustChangePassword(id).value(), false);
  EXPECT_EQ(MustText(*db_, "SELECT password_hash FROM users WHERE id = ?", {Arg(id)}), "own-hash");
  EXPECT_TRUE(repo_->SetPassword(9999, "h", false).error().Is(ErrUserNotFound));
}

}  // namespace
}  // namespace orventa::user
