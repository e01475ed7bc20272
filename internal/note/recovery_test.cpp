// A note change is all or nothing across title, text and search index:
// failures at every step of a write, crashes at every step (in a forked
// child that dies on the spot), and the start-up repair that follows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/format.h"

#include "internal/meta/db.h"
#include "internal/note/files.h"
#include "internal/note/repository.h"
#include "internal/note/test_support.h"

namespace orventa::note {
namespace {

namespace fs = std::filesystem;

const char* stepName(WriteStep s) {
  switch (s) {
    case WriteStep::kWrite: return "write";
    case WriteStep::kCommit: return "commit";
    case WriteStep::kPublish: return "publish";
    case WriteStep::kSettle: return "settle";
  }
  return "?";
}

// Fails exactly one step with a full disk.
WriteHook failAt(WriteStep target) {
  return [target](WriteStep s) -> Status {
    if (s == target) return Fail(ErrNoSpace.Wrap("injected"));
    return Ok();
  };
}

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<TestStore>();
    user_ = env_->AddUser("alice");
  }

  Repository& repo() { return env_->repo; }
  meta::DB& db() { return *env_->db; }
  std::string dbPath() const { return env_->tmp.path + "/orventa.db"; }
  std::string userDir() { return repo().noteDir(user_); }

  // Title, file and index row of a note as stored.
  struct Stored {
    std::string title;
    std::string updatedAt;
    std::string text;
    std::vector<std::string> index;  // "title|body" per index row
  };
  Stored stored(std::int64_t id) {
    Stored s;
    auto row = db().QueryRow("SELECT title, updated_at FROM notes WHERE id = ?1", {meta::Arg(id)},
                             [&](const meta::Row& r) {
                               s.title = r.Text(0);
                               s.updatedAt = r.Text(1);
                             });
    EXPECT_TRUE(row && *row) << "no row for note " << id;
    s.text = ReadFile(repo().noteFile(user_, id)).value_or("<missing>");
    auto idx = db().Query("SELECT title, body FROM notes_fts WHERE note_id = ?1", {meta::Arg(id)},
                          [&](const meta::Row& r) {
                            s.index.push_back(r.Text(0) + "|" + r.Text(1));
                            return true;
                          });
    EXPECT_TRUE(idx.has_value());
    return s;
  }

  // Row, file and index hold exactly this version, and search agrees.
  void expectVersion(std::int64_t id, const std::string& title, const std::string& text, const std::string& word,
                     const std::string& absentWord) {
    Stored s = stored(id);
    EXPECT_EQ(s.title, title);
    EXPECT_EQ(s.text, text);
    EXPECT_EQ(s.index, std::vector<std::string>{title + "|" + text});
    EXPECT_EQ(searchIDs(word), std::set<std::int64_t>{id}) << word;
    EXPECT_TRUE(searchIDs(absentWord).empty()) << absentWord;
  }

  std::set<std::int64_t> searchIDs(const std::string& q) {
    std::set<std::int64_t> ids;
    auto found = repo().Search(user_, q, 30);
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().message());
    if (found) {
      for (const Note& n : *found) ids.insert(n.ID);
    }
    return ids;
  }

  std::vector<std::string> temporaries() {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(userDir(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".tmp") out.push_back(it->path().filename().string());
    }
    return out;
  }

  std::int64_t count(const std::string& sql) {
    std::int64_t n = -1;
    auto r = db().QueryRow(sql, {}, [&](const meta::Row& row) { n = row.Int64(0); });
    EXPECT_TRUE(r.has_value());
    return n;
  }

  // Runs fn in a child process with its own connection and repository
  // whose write dies at the given step, as a kill would: no destructor, no
  // rollback, no cleanup. Then recovers as a new start-up would.
  RecoveryReport crashAt(WriteStep at, const std::function<void(Repository&)>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto childDB = meta::DB::Open(dbPath());
      if (!childDB) ::_exit(2);
      Repository child(**childDB, env_->dataDir);
      child.SetWriteHook([at](WriteStep s) -> Status {
        if (s == at) ::_exit(0);
        return Ok();
      });
      fn(child);
      ::_exit(3);  // the step was never reached
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    Repository restarted(db(), env_->dataDir);
    auto report = restarted.Recover();
    EXPECT_TRUE(report.has_value()) << (report ? "" : report.error().message());
    return report.value_or(RecoveryReport{});
  }

  std::unique_ptr<TestStore> env_;
  std::int64_t user_ = 0;
};

// A large text, so that a torn write would show.
std::string bigText(const std::string& word, char fill) { return word + " " + std::string(256 * 1024, fill) + " end"; }

TEST_F(RecoveryTest, FailedUpdateChangesNothingAtAnyStepBeforePublishing) {
  const std::string oldText = bigText("walnut", 'a');
  const std::string newText = bigText("chestnut", 'b');
  for (WriteStep at : {WriteStep::kWrite, WriteStep::kCommit, WriteStep::kPublish}) {
    SCOPED_TRACE(stepName(at));
    auto created = repo().Create(user_, "old title", oldText);
    ASSERT_TRUE(created.has_value());
    const Stored before = stored(created->ID);

    repo().SetWriteHook(failAt(at));
    auto updated = repo().Update(user_, created->ID, "new title", newText);
    repo().SetWriteHook({});
    ASSERT_FALSE(updated.has_value());
    EXPECT_TRUE(updated.error().Is(ErrNoSpace)) << updated.error().message();

    expectVersion(created->ID, "old title", oldText, "walnut", "chestnut");
    EXPECT_EQ(stored(created->ID).updatedAt, before.updatedAt);
    EXPECT_TRUE(temporaries().empty());
    ASSERT_TRUE(repo().SoftDelete(user_, created->ID));
  }
}

TEST_F(RecoveryTest, FailedCreateLeavesNoNoteAtAnyStepBeforePublishing) {
  for (WriteStep at : {WriteStep::kWrite, WriteStep::kCommit, WriteStep::kPublish}) {
    SCOPED_TRACE(stepName(at));
    repo().SetWriteHook(failAt(at));
    auto created = repo().Create(user_, "title", "pistachio");
    repo().SetWriteHook({});
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(created.error().Is(ErrNoSpace)) << created.error().message();
    EXPECT_EQ(count("SELECT count(*) FROM notes"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM notes_fts"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM note_file_states"), 0);
    EXPECT_TRUE(temporaries().empty());
    EXPECT_TRUE(searchIDs("pistachio").empty());
  }
}

TEST_F(RecoveryTest, FailureAfterPublishingKeepsTheChangeAndStartUpSettlesIt) {
  auto created = repo().Create(user_, "old", "walnut");
  ASSERT_TRUE(created.has_value());
  repo().SetWriteHook(failAt(WriteStep::kSettle));
  auto updated = repo().Update(user_, created->ID, "new", "chestnut");
  repo().SetWriteHook({});
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_EQ(updated->Body, "chestnut");
  EXPECT_EQ(count("SELECT count(*) FROM note_file_states WHERE pending IS NOT NULL"), 1);

  auto report = repo().Recover();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->published, 0);
  EXPECT_EQ(report->reindexed, 0);
  EXPECT_EQ(count("SELECT count(*) FROM note_file_states WHERE pending IS NOT NULL"), 0);
  expectVersion(created->ID, "new", "chestnut", "chestnut", "walnut");
}

TEST_F(RecoveryTest, FlushedWritesAreClearedByTheNextTransactionOfNoteWrites) {
  // As in the server: a listener takes the settling off the writers' path.
  repo().SetPendingListener([] {});
  const char* pendingSQL = "SELECT count(*) FROM note_file_states WHERE pending IS NOT NULL";
  auto first = repo().Create(user_, "first", "walnut");
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(count(pendingSQL), 1);

  // A batch before the flush must leave the record: the file may not be
  // on stable storage yet.
  ASSERT_TRUE(repo().IndexPendingSubstrings(16).has_value());
  EXPECT_EQ(count(pendingSQL), 1);
  // The flush alone commits nothing.
  repo().FlushWrites();
  EXPECT_EQ(count(pendingSQL), 1);
  // The next group clears it with its own commit, keeping its own record.
  auto second = repo().Create(user_, "second", "chestnut");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(count(pendingSQL), 1);
  EXPECT_EQ(count(Format("SELECT count(*) FROM note_file_states WHERE pending IS NOT NULL AND note_id = {}",
                         second->ID)),
            1);
  // So does a substring index batch.
  repo().FlushWrites();
  ASSERT_TRUE(repo().IndexPendingSubstrings(16).has_value());
  EXPECT_EQ(count(pendingSQL), 0);

  // A failed flush clears nothing: start-up checks the record.
  auto third = repo().Create(user_, "third", "hazelnut");
  ASSERT_TRUE(third.has_value());
  repo().SetWriteHook(failAt(WriteStep::kSettle));
  repo().FlushWrites();
  repo().SetWriteHook({});
  ASSERT_TRUE(repo().IndexPendingSubstrings(16).has_value());
  EXPECT_EQ(count(pendingSQL), 1);
}

TEST_F(RecoveryTest, UpdateKilledAtAnyStepIsAllOrNothingAfterRestart) {
  struct Case {
    WriteStep at;
    bool changed;   // the new version survives
    int published;  // renames finished by the start-up
  };
  const Case cases[] = {
      {WriteStep::kWrite, false, 0},
      {WriteStep::kCommit, false, 0},
      {WriteStep::kPublish, true, 1},
      {WriteStep::kSettle, true, 0},
  };
  const std::string oldText = bigText("walnut", 'a');
  const std::string newText = bigText("chestnut", 'b');
  for (const Case& tc : cases) {
    SCOPED_TRACE(stepName(tc.at));
    auto created = repo().Create(user_, "old title", oldText);
    ASSERT_TRUE(created.has_value());
    const std::int64_t id = created->ID;

    RecoveryReport report = crashAt(tc.at, [&](Repository& r) { (void)r.Update(user_, id, "new title", newText); });

    EXPECT_EQ(report.published, tc.published);
    EXPECT_EQ(report.reindexed, 0);
    if (tc.changed) {
      expectVersion(id, "new title", newText, "chestnut", "walnut");
    } else {
      expectVersion(id, "old title", oldText, "walnut", "chestnut");
    }
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(count("SELECT count(*) FROM note_file_states WHERE pending IS NOT NULL"), 0);
    ASSERT_TRUE(repo().SoftDelete(user_, id));
  }
}

TEST_F(RecoveryTest, CreateKilledAtAnyStepIsAllOrNothingAfterRestart) {
  const std::string text = bigText("hazelnut", 'c');
  for (WriteStep at : {WriteStep::kWrite, WriteStep::kCommit, WriteStep::kPublish, WriteStep::kSettle}) {
    SCOPED_TRACE(stepName(at));
    ASSERT_TRUE(db().Exec("DELETE FROM notes"));
    ASSERT_TRUE(db().Exec("DELETE FROM notes_fts"));

    crashAt(at, [&](Repository& r) { (void)r.Create(user_, "fresh", text); });

    const bool committed = at == WriteStep::kPublish || at == WriteStep::kSettle;
    auto listed = repo().List(user_, 50, 0);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), committed ? 1u : 0u);
    if (committed) {
      const std::int64_t id = listed->front().ID;
      EXPECT_EQ(listed->front().Path, "notes/" + std::to_string(user_) + "/" + std::to_string(id) + ".md");
      expectVersion(id, "fresh", text, "hazelnut", "walnut");
    } else {
      EXPECT_TRUE(searchIDs("hazelnut").empty());
    }
    EXPECT_TRUE(temporaries().empty());
  }
}

// Acknowledged writes whose files were not flushed yet, then a power
// failure: whatever the disk kept of the file, start-up puts the committed
// text back, and title, text and search agree.
TEST_F(RecoveryTest, PowerLossBeforeSettlingRestoresTheCommittedText) {
  struct Case {
    const char* name;
    bool update;  // the lost write changed an existing note
    // What the disk kept of the note's file.
    std::function<void(const std::string& file, const std::string& text)> lose;
  };
  const std::string oldText = bigText("walnut", 'a');
  const Case cases[] = {
      {"file missing", false, [](const std::string& f, const std::string&) { fs::remove(f); }},
      {"file empty", false, [](const std::string& f, const std::string&) { std::ofstream(f, std::ios::trunc); }},
      {"file cut short", false,
       [](const std::string& f, const std::string& t) {
         std::ofstream(f, std::ios::trunc) << t.substr(0, t.size() / 3);
       }},
      {"old version back", true,
       [&](const std::string& f, const std::string&) { std::ofstream(f, std::ios::trunc) << oldText; }},
      {"rename lost, staged text cut short", true,
       [&](const std::string& f, const std::string& t) {
         std::ofstream(f, std::ios::trunc) << oldText;
         std::ofstream(f + ".ZZ9zz9.tmp") << t.substr(0, 10);
       }},
  };
  const std::string newText = bigText("chestnut", 'b');
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The flush never comes: the records of the writes stay.
    repo().SetWriteHook(failAt(WriteStep::kSettle));
    std::int64_t id = 0;
    if (tc.update) {
      auto created = repo().Create(user_, "old title", oldText);
      ASSERT_TRUE(created.has_value());
      id = created->ID;
      auto updated = repo().Update(user_, id, "new title", newText);
      ASSERT_TRUE(updated.has_value()) << updated.error().message();
    } else {
      auto created = repo().Create(user_, "new title", newText);
      ASSERT_TRUE(created.has_value());
      id = created->ID;
    }
    repo().SetWriteHook({});
    ASSERT_EQ(count("SELECT count(*) FROM note_file_states WHERE pending IS NOT NULL"), 1);

    tc.lose(repo().noteFile(user_, id), newText);
    Repository restarted(db(), env_->dataDir);
    auto report = restarted.Recover();
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->published, 1);
    EXPECT_EQ(report->reindexed, 0);
    expectVersion(id, "new title", newText, "chestnut", "walnut");
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(count("SELECT count(*) FROM note_file_states WHERE pending IS NOT NULL"), 0);
    // Settled now: a second start finds nothing to do.
    auto again = Repository(db(), env_->dataDir).Recover();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->published + again->reindexed, 0);
    ASSERT_TRUE(repo().SoftDelete(user_, id));
  }
}

// Deleting a note whose write is not settled yet keeps its text: the
// file is flushed before the index row, the other copy, goes.
TEST_F(RecoveryTest, SoftDeleteOfAnUnsettledNoteFlushesItsFileFirst) {
  repo().SetWriteHook(failAt(WriteStep::kSettle));
  auto created = repo().Create(user_, "t", "pecan");
  repo().SetWriteHook({});
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(count("SELECT count(*) FROM note_file_states WHERE pending IS NOT NULL"), 1);
  ASSERT_TRUE(repo().SoftDelete(user_, created->ID));
  EXPECT_EQ(count("SELECT count(*) FROM note_file_states WHERE pending IS NOT NULL"), 0);
  EXPECT_EQ(ReadFile(repo().noteFile(user_, created->ID)).value_or(""), "pecan");
}

TEST_F(RecoveryTest, StartUpReindexesOnlyNotesWhoseFileChanged) {
  auto a = repo().Create(user_, "a", "almond");
  auto b = repo().Create(user_, "b", "brazil");
  ASSERT_TRUE(a && b);
  // A finished write leaves nothing for the start-up to complete.
  EXPECT_EQ(count("SELECT count(*) FROM note_file_states WHERE pending IS NOT NULL"), 0);

  auto quiet = repo().Recover();
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->reindexed, 0);

  // Edited behind the server's back (or left over by an older release).
  std::ofstream(repo().noteFile(user_, b->ID), std::ios::trunc) << "cashew nut";
  auto report = repo().Recover();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->reindexed, 1);
  expectVersion(b->ID, "b", "cashew nut", "cashew", "brazil");
  expectVersion(a->ID, "a", "almond", "almond", "brazil");

  // A vanished file reads as empty text, so it indexes as one.
  fs::remove(repo().noteFile(user_, a->ID));
  report = repo().Recover();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->reindexed, 1);
  EXPECT_TRUE(searchIDs("almond").empty());
  EXPECT_EQ(searchIDs("a"), std::set<std::int64_t>{a->ID});
  EXPECT_EQ(repo().Recover().value_or(RecoveryReport{}).reindexed, 0);
}

TEST_F(RecoveryTest, StartUpIndexesEveryNoteOnceWhenNoStampsExist) {
  auto a = repo().Create(user_, "a", "almond");
  auto b = repo().Create(user_, "b", "brazil");
  ASSERT_TRUE(a && b);
  // A database of a release before stamps, with a stale index row.
  ASSERT_TRUE(db().Exec("DELETE FROM note_file_states"));
  ASSERT_TRUE(db().Exec("UPDATE notes_fts SET body = 'stale' WHERE note_id = ?1", {meta::Arg(a->ID)}));

  auto report = repo().Recover();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->reindexed, 2);
  expectVersion(a->ID, "a", "almond", "almond", "stale");
  EXPECT_EQ(repo().Recover().value_or(RecoveryReport{}).reindexed, 0);
}

TEST_F(RecoveryTest, StartUpRemovesLeftoverTemporariesOnly) {
  auto n = repo().Create(user_, "t", "text");
  ASSERT_TRUE(n.has_value());
  const std::string dir = userDir();
  const std::vector<std::string> leftovers = {"5.md.Ab12Cd.tmp", "new.md.xYz123.tmp",
                                              std::to_string(n->ID) + ".md.q.tmp"};
  const std::vector<std::string> kept = {"5.md", "notes.tmp", "x5.md.a.tmp", "5.md.a.tmp.bak"};
  for (const auto& name : leftovers) std::ofstream(dir + "/" + name) << "partial";
  for (const auto& name : kept) std::ofstream(dir + "/" + name) << "keep";

  auto report = repo().Recover();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->removedTemporaries, 3);
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
  EXPECT_EQ(ReadFile(repo().noteFile(user_, n->ID)).value_or(""), "text");
}

TEST_F(RecoveryTest, ConcurrentChangesLeaveTitleTextAndIndexOfOneVersion) {
  auto created = repo().Create(user_, "t0x0", "w0x0");
  ASSERT_TRUE(created.has_value());
  const std::int64_t id = created->ID;
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto r = repo().Update(user_, id, Format("t{}x{}", t, i), Format("w{}x{}", t, i));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        // Each answer pairs a title with its own text, whoever wrote last.
        EXPECT_EQ("w" + r->Title.substr(1), r->Body);
      }
    });
  }
  for (auto& th : threads) th.join();
  const Stored s = stored(id);
  ASSERT_EQ(s.index.size(), 1u);
  EXPECT_EQ("w" + s.title.substr(1), s.text);
  EXPECT_EQ(s.index.front(), s.title + "|" + s.text);
  EXPECT_EQ(searchIDs(s.text), std::set<std::int64_t>{id});
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(count("SELECT count(*) FROM note_file_states WHERE pending IS NOT NULL"), 0);
  EXPECT_EQ(repo().Recover().value_or(RecoveryReport{}).reindexed, 0);
}

TEST_F(RecoveryTest, UnknownNoteIsNotFoundBeforeAnyWrite) {
  // A user without notes has no folder: the answer is still not found.
  const std::int64_t bob = env_->AddUser("bob");
  auto updated = repo().Update(bob, 12345, "t", "b");
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(updated.error().Is(ErrNoteNotFound)) << updated.error().message();
  EXPECT_FALSE(fs::exists(repo().noteDir(bob)));
}

}  // namespace
}  // namespace orventa::note
