/*
 * Exercises the note repository against a fresh temporary store for each test. Create writes the
 * text to a file under the data folder, a row in notes and one full-text index row, and Get reads
 * the text back from that file. List and Search answer from the database alone and leave Body
 * empty. The helpers insert rows directly, so listings and searches over many notes need no files.
 * The tests cover isolation between users, clamping of limits, soft deletion, concurrent updates,
 * group commits sharing an index segment, renumbering of older index rows, query cleaning and
 * atomic file replacement.
 */
#include "internal/note/repository.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/common/format.h"
#include "internal/meta/db.h"
#include "internal/meta/migrations.h"
#include "internal/note/files.h"
#include "internal/note/test_support.h"

namespace orventa::note {
namespace {

namespace fs = std::filesystem;

// Each test gets a new TestStore with two users, so no notes, files or index rows carry over
// between tests.
class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<TestStore>();
    alice_ = env_->AddUser("alice");
    bob_ = env_->AddUser("bob");
  }

  Repository& repo() { return env_->repo; }
  meta::DB& db() { return *env_->db; }
  const std::string& dataDir() { return env_->dataDir; }

  // A failed Create is recorded as a non-fatal expectation and returns a default Note, so the test
  // keeps running and later checks fail on the bad ID instead.
  Note mustCreate(std::int64_t user, const std::string& title, const std::string& body) {
    auto n = repo().Create(user, title, body);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
    return n.value_or(Note{});
  }

  // Stays -1 if the query fails. Otherwise it is the number of index rows for the note: 1 for a
  // live note, 0 after soft deletion.
  std::int64_t ftsRows(std::int64_t noteID) {
    std::int64_t count = -1;
    auto r = db().QueryRow("SELECT count(*) FROM notes_fts WHERE note_id = ?1", {meta::Arg(noteID)},
                           [&](const meta::Row& row) { count = row.Int64(0); });
    EXPECT_TRUE(r.has_value());
    return count;
  }

  // Adds a live note row (and optionally an index row) without a file, for
  // listings and searches of many notes.
  std::int64_t insertRow(std::int64_t user, const std::string& title, const std::string& updatedAt,
                         const std::string& indexedBody = "") {
    // ?3 fills both created_at and updated_at, so the given time decides the listing order.
    auto r = db().Exec(
        "INSERT INTO notes (user_id, title, path, created_at, updated_at) VALUES (?1, ?2, 'x', ?3, ?3)",
        {meta::Arg(user), meta::Arg(title), meta::Arg(updatedAt)});
    EXPECT_TRUE(r.has_value());
    // A failed insert yields ID 0, which no real note has.
    std::int64_t id = r ? r->last_insert_id : 0;
    // Index rows are added only for a non-empty body, so rows made for listing tests stay out of
    // searches.
    if (!indexedBody.empty()) {
      auto f = db().Exec("INSERT INTO notes_fts (title, body, note_id, user_id) VALUES (?1, ?2, ?3, ?4)",
                         {meta::Arg(title), meta::Arg(indexedBody), meta::Arg(id), meta::Arg(user)});
      EXPECT_TRUE(f.has_value());
    }
    return id;
  }

  std::unique_ptr<TestStore> env_;
  std::int64_t alice_ = 0;
  std::int64_t bob_ = 0;
};

TEST_F(RepositoryTest, CreateWritesFileRowAndIndex) {
  // Mixes LF, CRLF, German and CJK text, so the equality checks below show the bytes are stored
  // without newline or encoding changes.
  const std::string text = "# Heading\n\nLine one\r\nzweite Zeile 第二行";
  Note n = mustCreate(alice_, "Shopping", text);
  ASSERT_GT(n.ID, 0);
  // The path is relative to the data folder, for example user 1 and note 3 give notes/1/3.md.
  const std::string rel = Format("notes/{}/{}.md", alice_, n.ID);
  EXPECT_EQ(n.UserID, alice_);
  EXPECT_EQ(n.Title, "Shopping");
  EXPECT_EQ(n.Path, rel);
  EXPECT_EQ(n.Body, text);
  // A new note's two timestamps are equal. The next checks require whole-second UTC text ending in
  // Z with no fractional part.
  EXPECT_EQ(n.CreatedAt, n.UpdatedAt);
  EXPECT_TRUE(meta::ParseTimeSeconds(n.CreatedAt).has_value()) << n.CreatedAt;
  EXPECT_EQ(n.CreatedAt.back(), 'Z');
  EXPECT_EQ(n.CreatedAt.find('.'), std::string::npos);

  const fs::path file = fs::path(dataDir()) / rel;
  EXPECT_EQ(ReadFile(file.string()).value_or("<unreadable>"), text);
  EXPECT_EQ(repo().noteFile(alice_, n.ID), file.string());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The 07777 mask drops the file-type bits and keeps the permission bits, so it compares exactly
  // 0644 for the file and 0755 for its folder.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Nothing but the note itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  std::string storedPath;
  auto r = db().QueryRow("SELECT path FROM notes WHERE id = ?1", {meta::Arg(n.ID)},
                         [&](const meta::Row& row) { storedPath = row.Text(0); });
  // The first test checks that the query ran, and the second that a row matched the id.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(storedPath, rel);
  EXPECT_EQ(ftsRows(n.ID), 1);

  auto got = repo().Get(alice_, n.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Body, text);
  EXPECT_EQ(got->Title, "Shopping");
  EXPECT_EQ(got->Path, rel);
  EXPECT_EQ(got->CreatedAt, n.CreatedAt);
}

TEST_F(RepositoryTest, EmptyTextGivesEmptyFileAndNoBodyMember) {
  Note n = mustCreate(alice_, "", "");
  EXPECT_EQ(n.Title, "");  // the default title is the endpoint's business
  EXPECT_EQ(fs::file_size(fs::path(dataDir()) / n.Path), 0u);
  auto got = repo().Get(alice_, n.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body, "");
  // ToJSON leaves out body when it is empty and deleted_at on a live note. The key list below also
  // fixes the member order.
  const auto json = ToJSON(*got).as_object();
  EXPECT_FALSE(json.contains("body"));
  EXPECT_FALSE(json.contains("deleted_at"));
  std::vector<std::string> keys;
  for (const auto& kv : json) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "title", "path", "created_at", "updated_at"}));
}

TEST_F(RepositoryTest, LargeTextRoundTrips) {
  std::string text;
  // 6u << 20 is 6 MiB. The loop appends whole lines until at least that size is reached.
  text.reserve(6u << 20);
  while (text.size() < (6u << 20)) text += "Zeile mit Umlauten äöü und 漢字, <tag> & \"quotes\"\n";
  Note n = mustCreate(alice_, "big", text);
  auto got = repo().Get(alice_, n.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body.size(), text.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text.
  EXPECT_TRUE(got->Body == text);
}

TEST_F(RepositoryTest, OtherUsersNotesAreLikeUnknownIDs) {
  Note n = mustCreate(alice_, "private", "alpha secret");
  // Bob tries Alice's real id, an unused id, zero and a negative id. Every operation must give the
  // same not-found error, so Alice's note cannot be told apart from a missing one.
  for (std::int64_t id : {n.ID, n.ID + 1000, std::int64_t{0}, std::int64_t{-1}}) {
    SCOPED_TRACE(id);
    auto got = repo().Get(bob_, id);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrNoteNotFound));
    auto upd = repo().Update(bob_, id, "mine", "overwritten");
    ASSERT_FALSE(upd);
    EXPECT_TRUE(upd.error().Is(ErrNoteNotFound));
    auto del = repo().SoftDelete(bob_, id);
    ASSERT_FALSE(del);
    EXPECT_TRUE(del.error().Is(ErrNoteNotFound));
  }
  // List takes a limit and offset, and Search takes a query and limit.
  EXPECT_TRUE(repo().List(bob_, 50, 0).value().empty());
  EXPECT_TRUE(repo().Search(bob_, "secret", 30).value().empty());
  // Alice's note is untouched.
  auto got = repo().Get(alice_, n.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Title, "private");
  EXPECT_EQ(got->Body, "alpha secret");
  EXPECT_EQ(ftsRows(n.ID), 1);
}

// Both a deleted file and a folder at the note's path yield an empty body rather than an error.
TEST_F(RepositoryTest, GetWithUnreadableFileGivesEmptyText) {
  Note n = mustCreate(alice_, "t", "text");
  fs::remove(fs::path(dataDir()) / n.Path);
  auto got = repo().Get(alice_, n.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body, "");
  fs::create_directory(fs::path(dataDir()) / n.Path);
  got = repo().Get(alice_, n.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body, "");
}

TEST_F(RepositoryTest, ListOrdersByChangeAndAppliesLimits) {
  // 210 notes, one second apart; ids rise with the time.
  std::vector<std::int64_t> ids;
  // Times are 1700000000 + i seconds, so a higher index means both a newer change and a higher id.
  for (int i = 0; i < 210; ++i) ids.push_back(insertRow(alice_, Format("n{}", i), meta::FormatTimeSeconds(1700000000 + i)));
  // Bob's note is the newest of all and must still never show up in Alice's list.
  insertRow(bob_, "bob's", meta::FormatTimeSeconds(1800000000));

  struct Case {
    std::int64_t limit, offset;
    std::size_t want;
  };
  // A limit of zero or less, or above 200, falls back to 50, and 200 itself is allowed. A negative
  // offset counts as 0. Offset 200 of 210 leaves 10. An offset at or past the end, including
  // INT64_MAX, gives nothing.
  const Case cases[] = {
      {0, 0, 50},   {-5, 0, 50},  {500, 0, 50}, {201, 0, 50}, {200, 0, 200}, {1, 0, 1},
      {50, -1, 50}, {50, 200, 10}, {50, 210, 0}, {50, INT64_MAX, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(Format("limit={} offset={}", tc.limit, tc.offset));
    auto got = repo().List(alice_, tc.limit, tc.offset);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), tc.want);
    const std::int64_t skip = tc.offset < 0 ? 0 : tc.offset;
    for (std::size_t i = 0; i < got->size(); ++i) {
      // Newest first: result i is ids[209 - skip - i], so offset 200 starts at ids[9].
      EXPECT_EQ((*got)[i].ID, ids[ids.size() - 1 - static_cast<std::size_t>(skip) - i]);
      EXPECT_EQ((*got)[i].UserID, alice_);
      EXPECT_EQ((*got)[i].Body, "");
    }
  }
}

TEST_F(RepositoryTest, ListDoesNotNeedTheFiles) {
  Note a = mustCreate(alice_, "a", "text a");
  // Deleting every note file leaves List unaffected, since it reads only rows.
  fs::remove_all(fs::path(dataDir()) / "notes");
  auto got = repo().List(alice_, 50, 0);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, a.ID);
  EXPECT_EQ((*got)[0].Path, a.Path);
  EXPECT_EQ((*got)[0].Title, "a");
}

TEST_F(RepositoryTest, UpdateReplacesTitleTextAndIndex) {
  Note n = mustCreate(alice_, "Groceries", "buy apples and pears");
  ASSERT_EQ(repo().Search(alice_, "apples", 30).value().size(), 1u);

  // The empty title is kept as given. Searching for the old title word below fails, which shows
  // the index row was replaced and not added to.
  auto upd = repo().Update(alice_, n.ID, "", "just pears now");
  ASSERT_TRUE(upd) << upd.error().message();
  EXPECT_EQ(upd->Title, "");  // empty stays empty on change
  EXPECT_EQ(upd->Body, "just pears now");
  EXPECT_EQ(upd->Path, n.Path);
  EXPECT_EQ(upd->CreatedAt, n.CreatedAt);
  EXPECT_EQ(ReadFile((fs::path(dataDir()) / n.Path).string()).value_or(""), "just pears now");
  EXPECT_TRUE(repo().Search(alice_, "apples", 30).value().empty());
  EXPECT_EQ(repo().Search(alice_, "pears", 30).value().size(), 1u);
  EXPECT_TRUE(repo().Search(alice_, "Groceries", 30).value().empty());
  EXPECT_EQ(ftsRows(n.ID), 1);

  // Emptying the text empties the file.
  upd = repo().Update(alice_, n.ID, "t", "");
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->Body, "");
  EXPECT_EQ(fs::file_size(fs::path(dataDir()) / n.Path), 0u);
  // Rewriting leaves just the note file in the user's folder, with no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(repo().noteDir(alice_)), fs::directory_iterator()), 1);
}

// Six threads each update the same note fifteen times, racing the file write and the index
// replacement.
TEST_F(RepositoryTest, ConcurrentChangesLeaveOneIndexRow) {
  Note n = mustCreate(alice_, "race", "start");
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto r = repo().Update(alice_, n.ID, Format("title{}", t), Format("body {} {}", t, i));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
      }
    });
  }
  for (auto& th : threads) th.join();
  // However the updates interleave, the note ends with exactly one index row.
  EXPECT_EQ(ftsRows(n.ID), 1);
  EXPECT_EQ(repo().Search(alice_, "body", 30).value().size(), 1u);
  // The file holds one complete text, never a mix or a truncation.
  const std::string text = ReadFile((fs::path(dataDir()) / n.Path).string()).value_or("");
  std::istringstream in(text);
  std::string word;
  int t = -1, i = -1;
  in >> word >> t >> i;
  EXPECT_EQ(word, "body");
  EXPECT_GE(t, 0);
  EXPECT_LT(t, kThreads);
  // Rebuilding the whole text from the parsed numbers catches trailing bytes from a longer or
  // interleaved write.
  EXPECT_EQ(text, Format("body {} {}", t, i));
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(repo().noteDir(alice_)), fs::directory_iterator()), 1);
}

// Notes committed together go into the full-text index together: one index
// segment per group commit rather than one per note (each segment is a
// write of its own, merged again later). Any statement of a member that
// opens a statement journal or savepoint would split them.
TEST_F(RepositoryTest, NotesCommittedTogetherShareAnIndexSegment) {
  // FTS5's automerge command with 0 turns off automatic merging, so the segment count below is not
  // reduced behind the test's back.
  ASSERT_TRUE(db().Exec("INSERT INTO notes_fts (notes_fts, rank) VALUES ('automerge', 0)"));
  mustCreate(alice_, "first", "warms up the store");
  // Counts the distinct segment ids in the FTS5 index table, one per flushed write.
  auto segments = [&] {
    std::int64_t n = -1;
    EXPECT_TRUE(db().QueryRow("SELECT count(DISTINCT segid) FROM notes_fts_idx", {},
                              [&](const meta::Row& row) { n = row.Int64(0); }));
    return n;
  };
  const std::int64_t before = segments();

  constexpr int kWriters = 8;
  std::atomic<int> staged{0};
  // The hook counts writers that reached the file-write step. Returning Ok lets each of them
  // continue.
  repo().SetWriteHook([&](WriteStep s) -> Status {
    if (s == WriteStep::kWrite) staged.fetch_add(1);
    return Ok();
  });
  std::vector<std::thread> threads;
  {
    // The first group cannot begin while the connection is held; the other
    // writers line up behind it meanwhile and form the next group.
    meta::Conn held = db().Acquire();
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        auto n = repo().Create(alice_, Format("t{}", i), Format("grouped words w{}x", i));
        EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
      });
    }
    while (staged.load() < kWriters) std::this_thread::yield();
    // A fixed pause gives the staged writers time to queue for the database, so the grouping
    // depends on timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (auto& th : threads) th.join();
  // Clearing the hook stops later calls from touching the captured counter, which goes out of
  // scope with this test.
  repo().SetWriteHook({});

  // Two groups (three with a straggler), never one segment per note.
  EXPECT_LE(segments() - before, kWriters / 2);
  for (int i = 0; i < kWriters; ++i) {
    // Each w{i}x token occurs in exactly one note, so every note must have reached the index.
    EXPECT_EQ(repo().Search(alice_, Format("w{}x", i), 30).value().size(), 1u) << i;
  }
  EXPECT_EQ(repo().Search(alice_, "grouped", 30).value().size(), static_cast<std::size_t>(kWriters));
}

TEST_F(RepositoryTest, IndexRowsOfAnOlderLayoutAreRenumberedOnce) {
  // Rows as an older release left them: numbered by insertion, not by note,
  // and one note with two rows.
  const std::int64_t a = insertRow(alice_, "legacy a", meta::FormatTimeSeconds(1700000000));
  const std::int64_t b = insertRow(bob_, "legacy b", meta::FormatTimeSeconds(1700000001));
  // Inserts an index row with an explicit rowid, matching the layout where rowid and note_id
  // differ.
  auto add = [&](std::int64_t rowid, std::int64_t note, std::int64_t user, const char* body) {
    auto r = db().Exec("INSERT INTO notes_fts (rowid, title, body, note_id, user_id) VALUES (?1, 't', ?2, ?3, ?4)",
                       {meta::Arg(rowid), meta::Arg(body), meta::Arg(note), meta::Arg(user)});
    ASSERT_TRUE(r.has_value()) << r.error().message();
  };
  add(b, a, alice_, "stale words");  // a's old row sits on b's id
  // Alice's note a gets a second, later row. After renumbering only its content remains
  // searchable, as the searches below assert.
  add(b + 10, a, alice_, "current words");
  add(b + 11, b, bob_, "bob words");

  // A change of another note renumbers every row first.
  Note n = mustCreate(alice_, "fresh", "fresh words");
  std::int64_t misplaced = -1;
  // IS NOT also compares NULLs, so this counts every row whose rowid is not its note_id.
  auto r = db().QueryRow("SELECT count(*) FROM notes_fts WHERE rowid IS NOT note_id", {},
                         [&](const meta::Row& row) { misplaced = row.Int64(0); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(misplaced, 0);
  EXPECT_EQ(ftsRows(a), 1);
  EXPECT_EQ(ftsRows(b), 1);
  EXPECT_EQ(ftsRows(n.ID), 1);
  EXPECT_TRUE(repo().Search(alice_, "stale", 30).value().empty());
  ASSERT_EQ(repo().Search(alice_, "current", 30).value().size(), 1u);
  ASSERT_EQ(repo().Search(bob_, "bob", 30).value().size(), 1u);
  // Bob's row keeps its user_id through renumbering, so Alice's search does not find it.
  EXPECT_TRUE(repo().Search(alice_, "bob", 30).value().empty());

  // Later changes replace the note's one row.
  ASSERT_TRUE(repo().Update(alice_, a, "legacy a", "renewed words"));
  EXPECT_EQ(ftsRows(a), 1);
  EXPECT_TRUE(repo().Search(alice_, "current", 30).value().empty());
  // Soft deletion removes the renumbered row from the index.
  ASSERT_TRUE(repo().SoftDelete(bob_, b));
  EXPECT_EQ(ftsRows(b), 0);
}

TEST_F(RepositoryTest, SoftDeletedNoteIsAbsentEverywhere) {
  Note n = mustCreate(alice_, "doomed", "ephemeral words");
  Note keep = mustCreate(alice_, "kept", "ephemeral too");
  // Soft deletion sets deleted_at and drops the index row. Below, Get, Update, a second delete,
  // List and Search all treat the note as gone.
  ASSERT_TRUE(repo().SoftDelete(alice_, n.ID));

  auto got = repo().Get(alice_, n.ID);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNoteNotFound));
  auto upd = repo().Update(alice_, n.ID, "back", "again");
  ASSERT_FALSE(upd);
  EXPECT_TRUE(upd.error().Is(ErrNoteNotFound));
  auto del = repo().SoftDelete(alice_, n.ID);
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(ErrNoteNotFound));

  auto list = repo().List(alice_, 50, 0).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, keep.ID);
  auto found = repo().Search(alice_, "ephemeral", 30).value();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ID, keep.ID);
  EXPECT_EQ(ftsRows(n.ID), 0);

  // Row and file stay.
  EXPECT_EQ(ReadFile((fs::path(dataDir()) / n.Path).string()).value_or(""), "ephemeral words");
  // The row keeps a whole-second deleted_at timestamp, as the check below requires.
  std::string deletedAt;
  auto r = db().QueryRow("SELECT deleted_at FROM notes WHERE id = ?1", {meta::Arg(n.ID)},
                         [&](const meta::Row& row) { deletedAt = row.Text(0); });
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(meta::ParseTimeSeconds(deletedAt).has_value()) << deletedAt;
}

TEST_F(RepositoryTest, SearchMatchesWholeTokensInTitleOrText) {
  // Bob's note shares Alice's words, so every expected set also proves the search is limited to
  // Alice's notes.
  Note a = mustCreate(alice_, "Travel plans", "Visit Kyoto in spring. 京都旅行 is the plan.");
  Note b = mustCreate(alice_, "Recipes", "Bread needs flour, water and salt");
  mustCreate(bob_, "Bob travel", "Kyoto as well");

  struct Case {
    const char* query;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {"kyoto", {a.ID}},                 // case-insensitive, text only
      {"TRAVEL", {a.ID}},                // title
      {"  kyoto   spring ", {a.ID}},     // every word, any order
      {"kyoto flour", {}},               // both words must occur
      {"kyoto OR flour", {a.ID, b.ID}},  // operators pass through
      {"\"kyoto\"", {a.ID}},             // quotes are removed
      {"(bread):*", {b.ID}},             // grouping, column filter and prefix removed
      {"京都旅行", {a.ID}},              // a run of ideographs is one token
      {"京都", {}},                      // ... and only whole tokens match
      {"brea", {}},                      // no prefix search
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto got = repo().Search(alice_, tc.query, 30);
    ASSERT_TRUE(got) << got.error().message();
    std::set<std::int64_t> ids;
    for (const Note& n : *got) {
      ids.insert(n.ID);
      EXPECT_EQ(n.UserID, alice_);
      EXPECT_EQ(n.Body, "");
    }
    // Comparing sets ignores the result order, which SearchOrdersByRelevance checks separately.
    EXPECT_EQ(ids, std::set<std::int64_t>(tc.want.begin(), tc.want.end()));
  }
}

TEST_F(RepositoryTest, SearchOrdersByRelevance) {
  Note weak = mustCreate(alice_, "misc", "one mention of zebra among many many other words here and there");
  // The strong note has the word in its title and three times in a short body, while the weak one
  // mentions it once in a long body.
  Note strong = mustCreate(alice_, "zebra", "zebra zebra zebra");
  auto got = repo().Search(alice_, "zebra", 30);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, strong.ID);
  EXPECT_EQ((*got)[1].ID, weak.ID);
}

TEST_F(RepositoryTest, SearchLimits) {
  for (int i = 0; i < 105; ++i) insertRow(alice_, Format("n{}", i), meta::FormatTimeSeconds(1700000000 + i), "common word");
  struct Case {
    std::int64_t limit;
    std::size_t want;
  };
  // A limit of zero or less, or above 100, falls back to 30, and 100 itself is allowed. The 105
  // matching rows make 100 reachable.
  for (const Case& tc : {Case{0, 30}, Case{101, 30}, Case{-1, 30}, Case{100, 100}, Case{1, 1}, Case{30, 30}}) {
    SCOPED_TRACE(tc.limit);
    auto got = repo().Search(alice_, "common", tc.limit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), tc.want);
  }
}

TEST_F(RepositoryTest, SearchCleaning) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"\"\"**():: ", ""},   {"  a  ", "a"},         {"a\"b", "a b"},    {"(x OR y)", "x OR y"},
      {"title:foo*", "title foo"}, {"\t\n a.b \r", "a.b"}, {"\u3000词\u3000", "词"}, {"it's", "it's"},
  };
  // Quotes, asterisks, parentheses and colons become spaces. Runs of whitespace, including U+3000,
  // collapse, and the ends are trimmed. Periods and apostrophes are kept, so "a\"b" becomes "a b"
  // and "title:foo*" becomes "title foo".
  for (const Case& tc : cases) EXPECT_EQ(CleanSearchQuery(tc.in), tc.out) << tc.in;
}

TEST_F(RepositoryTest, SearchOfOnlyRemovedCharactersRunsNoQuery) {
  mustCreate(alice_, "x", "y");
  // If the raw text reached the engine it would be a syntax error.
  for (const char* q : {"\"", "((", ":", "  *  ", "\" ( ) : *"}) {
    // When cleaning leaves nothing, Search returns an empty result and no error.
    auto got = repo().Search(alice_, q, 30);
    ASSERT_TRUE(got) << q << ": " << got.error().message();
    EXPECT_TRUE(got->empty());
  }
}

TEST_F(RepositoryTest, SearchSyntaxLeftAfterCleaningFails) {
  mustCreate(alice_, "x", "hello world");
  struct Case {
    const char* query;
    const char* message;  // part of the engine's own message
  };
  const Case cases[] = {
      {"hello.", "syntax error"}, {"hello,", "syntax error"}, {"it's", "syntax error"},
      {"a-b", "no such column"},  // the engine reads "-b" as a column filter
  };
  for (const Case& tc : cases) {
    auto got = repo().Search(alice_, tc.query, 30);
    ASSERT_FALSE(got) << tc.query;
    // The engine's message is passed through in the error, so matching a fragment of it is enough.
    EXPECT_NE(got.error().message().find(tc.message), std::string::npos) << got.error().message();
  }
}

TEST(AtomicFileTest, ReplacesContentAndCleansUp) {
  // The second text is shorter than the first, so equality shows the file is replaced whole, with
  // no old tail left. The single folder entry shows no temporary file remains.
  TempDir dir;
  const std::string file = dir.path + "/n.md";
  ASSERT_TRUE(WriteFileAtomic(file, "first version, longer text", 0644));
  ASSERT_TRUE(WriteFileAtomic(file, "second", 0644));
  EXPECT_EQ(ReadFile(file).value_or(""), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(AtomicFileTest, FailureKeepsOldContentAndLeavesNoTemporary) {
  TempDir dir;
  // A folder in the way makes the final rename fail after the data was written.
  const std::string blocked = dir.path + "/blocked.md";
  fs::create_directory(blocked);
  fs::path inner = fs::path(blocked) / "keep";
  // The file inside keeps the folder non-empty, so renaming the written temporary file over it
  // fails.
  std::ofstream(inner) << "x";
  auto st = WriteFileAtomic(blocked, "new", 0644);
  ASSERT_FALSE(st);
  // The error names the target path, and the folder stays in place as the only entry, with the
  // temporary file gone.
  EXPECT_NE(st.error().message().find("blocked.md"), std::string::npos) << st.error().message();
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

  // A missing parent folder fails up front with the system's "no such file or directory" text.
  auto missing = WriteFileAtomic(dir.path + "/no/such/dir/n.md", "x", 0644);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos)
      << missing.error().message();
}

}  // namespace
}  // namespace orventa::note
