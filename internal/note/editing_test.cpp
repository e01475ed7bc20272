// Saving against a loaded version, substring search with its excerpts, and
// many writers sharing commits.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/case_fold.h"
#include "internal/common/format.h"
#include "internal/meta/db.h"
#include "internal/note/files.h"
#include "internal/note/repository.h"
#include "internal/note/test_support.h"

namespace orventa::note {
namespace {

namespace fs = std::filesystem;

class EditingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<TestStore>();
    alice_ = env_->AddUser("alice");
  }
  Repository& repo() { return env_->repo; }
  meta::DB& db() { return *env_->db; }

  Note mustCreate(const std::string& title, const std::string& body) {
    auto n = repo().Create(alice_, title, body);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
    return n.value_or(Note{});
  }
  std::vector<std::string> snippets(const std::string& q) {
    std::vector<std::string> out;
    auto found = repo().SearchSubstring(alice_, q, 30);
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().message());
    if (found) {
      EXPECT_FALSE(found->partial) << q;
      for (const SubstringMatch& m : found->matches) out.push_back(m.snippet);
    }
    return out;
  }
  // Ids found for q, and whether the search said it was partial.
  std::pair<std::vector<std::int64_t>, bool> ids(const std::string& q, std::int64_t limit = 30) {
    std::vector<std::int64_t> out;
    auto found = repo().SearchSubstring(alice_, q, limit);
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().message());
    if (!found) return {out, false};
    for (const SubstringMatch& m : found->matches) out.push_back(m.note.ID);
    return {out, found->partial};
  }
  // Does what the background indexer does after writes.
  void indexPending() {
    for (;;) {
      auto n = repo().IndexPendingSubstrings(50);
      ASSERT_TRUE(n.has_value()) << n.error().message();
      if (*n < 50) return;
    }
  }
  std::int64_t count(const std::string& sql) {
    std::int64_t n = -1;
    auto r = db().QueryRow(sql, {}, [&](const meta::Row& row) { n = row.Int64(0); });
    EXPECT_TRUE(r.has_value());
    return n;
  }
  std::size_t temporaries() {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(repo().noteDir(alice_), ec), end; !ec && it != end; it.increment(ec)) {
      n += it->path().extension() == ".tmp";
    }
    return n;
  }

  std::unique_ptr<TestStore> env_;
  std::int64_t alice_ = 0;
};

TEST_F(EditingTest, ChangeAgainstAnOlderVersionWritesNothing) {
  const Note n = mustCreate("title", "walnut");
  const std::int64_t loaded = *meta::ParseTimeSeconds(n.UpdatedAt);
  // The note as stored was changed after the caller loaded it.
  ASSERT_TRUE(db().Exec("UPDATE notes SET updated_at = ?1 WHERE id = ?2",
                        {meta::Arg(meta::FormatTimeSeconds(loaded + 5)), meta::Arg(n.ID)}));

  auto stale = repo().Update(alice_, n.ID, "mine", "chestnut", loaded);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().Is(ErrNoteChanged)) << stale.error().message();
  EXPECT_EQ(ReadFile(repo().noteFile(alice_, n.ID)).value_or(""), "walnut");
  EXPECT_TRUE(snippets("chestnut").empty());
  EXPECT_EQ(temporaries(), 0u);

  auto fresh = repo().Update(alice_, n.ID, "mine", "chestnut", loaded + 5);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(fresh->Body, "chestnut");
  // Without a base the last change wins, as always.
  EXPECT_TRUE(repo().Update(alice_, n.ID, "again", "pecan").has_value());
  // An unknown note stays "not found" whatever the base.
  auto missing = repo().Update(alice_, n.ID + 100, "x", "y", loaded);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNoteNotFound));
}

TEST_F(EditingTest, EveryChangeRaisesTheRevision) {
  const Note n = mustCreate("title", "walnut");
  EXPECT_EQ(n.Revision, 1);
  auto revision = [&] {
    auto got = repo().Get(alice_, n.ID);
    EXPECT_TRUE(got.has_value());
    return got ? got->Revision : -1;
  };
  EXPECT_EQ(revision(), 1);

  // Two changes within the same second still differ.
  auto first = repo().Update(alice_, n.ID, "a", "one", std::nullopt, [](std::int64_t r) { return r == 1; });
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->Revision, 2);
  auto stale = repo().Update(alice_, n.ID, "b", "two", *meta::ParseTimeSeconds(first->UpdatedAt),
                             [](std::int64_t r) { return r == 1; });
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().Is(ErrNoteRevisionChanged)) << stale.error().message();
  EXPECT_EQ(ReadFile(repo().noteFile(alice_, n.ID)).value_or(""), "one");
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_EQ(revision(), 2);

  // A file edited by hand is a new version too.
  {
    std::ofstream out(repo().noteFile(alice_, n.ID), std::ios::trunc);
    out << "edited by hand, longer";
  }
  ASSERT_TRUE(repo().Recover().has_value());
  EXPECT_EQ(revision(), 3);

  ASSERT_TRUE(repo().SoftDelete(alice_, n.ID).has_value());
  EXPECT_EQ(count(Format("SELECT revision FROM note_revisions WHERE note_id = {}", n.ID)), 4);
}

// The scans that read note text (notes the index has not caught up with,
// terms too short for trigrams) find what the trigram index finds, in
// every cased script.
TEST_F(EditingTest, TextScansFoldCaseAsTheIndex) {
  const struct {
    const char* text;
    const char* query;
    const char* marked;  // how the snippet shows the match
  } cases[] = {
      {"Ausflug nach M\u00dcNCHEN", "m\u00fcnchen", "<mark>M\u00dcNCHEN</mark>"},
      {"\u00c4rger \u00fcber die Kisten", "\u00e4r", "<mark>\u00c4r</mark>"},
      {"\u00c9LAN vital", "\u00e9lan", "<mark>\u00c9LAN</mark>"},
      {"\u00e9t\u00e9 au lac", "\u00c9T", "<mark>\u00e9t</mark>"},
      {"\u039a\u0391\u039b\u0397\u039c\u0395\u03a1\u0391 \u03c6\u03af\u03bb\u03bf\u03b9",
       "\u03ba\u03b1\u03bb\u03b7\u03bc", "<mark>\u039a\u0391\u039b\u0397\u039c</mark>"},
      {"\u03bb\u03cc\u03b3\u03bf\u03c2", "\u039f\u03a3", "\u03bb\u03cc\u03b3<mark>\u03bf\u03c2</mark>"},
      {"\u041f\u0420\u0418\u0412\u0415\u0422 \u043c\u0438\u0440", "\u043f\u0440\u0438\u0432",
       "<mark>\u041f\u0420\u0418\u0412</mark>"},
      {"\u0436\u0443\u043a", "\u0416", "<mark>\u0436</mark>"},
      {"\u0540\u0531\u0545\u0531\u054d\u054f\u0531\u0546", "\u0570\u0561\u0575",
       "<mark>\u0540\u0531\u0545</mark>"},
      {"\u01c4emal", "\u01c6e", "<mark>\u01c4e</mark>"},
      {"300 \u212a warm", "k", "300 <mark>\u212a</mark>"},
      {"\u023a-series", "\u2c65-s", "<mark>\u023a-s</mark>"},
  };
  std::vector<std::int64_t> created;
  for (const auto& c : cases) created.push_back(mustCreate("t", c.text).ID);
  auto check = [&](const char* state) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      auto found = repo().SearchSubstring(alice_, c.query, 30);
      ASSERT_TRUE(found.has_value()) << found.error().message();
      bool seen = false;
      for (const SubstringMatch& m : found->matches) {
        if (m.note.ID != created[i]) continue;
        seen = true;
        EXPECT_NE(m.snippet.find(c.marked), std::string::npos) << state << ": " << m.snippet;
      }
      EXPECT_TRUE(seen) << state << ": " << c.query;
    }
  };
  check("read from the text");
  indexPending();
  check("from the index");
}

TEST_F(EditingTest, TextFoldsAsTheTrigramIndexFoldsEveryCharacter) {
  // The index's trigrams of a text holding every character, compared with
  // the folding of the same three characters by the scans.
  std::vector<std::string> chars;
  std::string text;
  for (char32_t cp = 1; cp < 0x20000; ++cp) {
    // SQLite reads the two non-characters U+FFFE and U+FFFF as U+FFFD.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) continue;
    std::string c;
    if (cp < 0x80) {
      c.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      c = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      c = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
           static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      c = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
           static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
    text += c;
    chars.push_back(std::move(c));
  }
  ASSERT_TRUE(db().ExecScript("CREATE VIRTUAL TABLE fold_probe USING fts5(x, tokenize='trigram case_sensitive 0');"
                              "CREATE VIRTUAL TABLE fold_probe_vocab USING fts5vocab(fold_probe, instance);"));
  ASSERT_TRUE(db().Exec("INSERT INTO fold_probe (x) VALUES (?1)", {meta::Arg(text)}));
  std::size_t compared = 0;
  std::size_t differing = 0;
  auto st = db().Query("SELECT term, offset FROM fold_probe_vocab", {}, [&](const meta::Row& row) {
    const auto at = static_cast<std::size_t>(row.Int64(1));
    if (at + 2 >= chars.size()) return true;
    const std::string want = FoldCase(chars[at] + chars[at + 1] + chars[at + 2], CaseFolding::kSimple);
    ++compared;
    if (row.Text(0) != want && ++differing <= 10) ADD_FAILURE() << "character " << at << ": " << row.Text(0);
    return true;
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(compared, chars.size() - 2);
  EXPECT_EQ(differing, 0u);
}

TEST_F(EditingTest, SnippetsCutLongTextsOnCharacterBoundaries) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "云盘";  // 3-byte characters
  text += " Needle<b> ";
  for (int i = 0; i < 200; ++i) text += "数据";
  mustCreate("long", text);

  const auto found = snippets("needle");
  ASSERT_EQ(found.size(), 1u);
  const std::string& s = found.front();
  EXPECT_TRUE(s.starts_with("…")) << s;
  EXPECT_TRUE(s.ends_with("…")) << s;
  EXPECT_NE(s.find("<mark>Needle</mark>&lt;b&gt;"), std::string::npos) << s;
  EXPECT_LT(s.size(), 400u);
  // Every cut falls between characters: the excerpt is the text's own bytes.
  std::string plain = s.substr(std::string("…").size(), s.size() - 2 * std::string("…").size());
  for (const char* tag : {"<mark>", "</mark>"}) plain.erase(plain.find(tag), std::string(tag).size());
  plain.replace(plain.find("&lt;b&gt;"), 9, "<b>");
  EXPECT_NE(text.find(plain), std::string::npos) << plain;
}

TEST_F(EditingTest, SubstringIndexFollowsChangesDeletionsAndRecovery) {
  const Note a = mustCreate("a", "self-hosted v2.0");
  const Note b = mustCreate("b", "我的自托管云盘");
  EXPECT_EQ(snippets("v2.0").size(), 1u);
  // From here on the index rows are stale until indexed again.
  indexPending();
  EXPECT_EQ(count("SELECT count(*) FROM notes_trigram_pending"), 0);
  ASSERT_TRUE(repo().Update(alice_, a.ID, "a", "c++ only").has_value());
  EXPECT_TRUE(snippets("v2.0").empty());
  EXPECT_EQ(snippets("c++").size(), 1u);
  ASSERT_TRUE(repo().SoftDelete(alice_, b.ID));
  EXPECT_TRUE(snippets("托管").empty());

  // A file changed behind the server's back is re-indexed at start-up,
  // the substring index with it.
  std::ofstream(repo().noteFile(alice_, a.ID), std::ios::trunc) << "rust-lang";
  auto report = repo().Recover();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->reindexed, 1);
  EXPECT_TRUE(snippets("c++").empty());
  EXPECT_EQ(snippets("t-l"), std::vector<std::string>{"rus<mark>t-l</mark>ang"});
  indexPending();
  EXPECT_TRUE(snippets("c++").empty());
  EXPECT_EQ(snippets("t-l"), std::vector<std::string>{"rus<mark>t-l</mark>ang"});
  EXPECT_EQ(count("SELECT count(*) FROM notes_trigram"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM notes_trigram WHERE notes_trigram MATCH '\"t-l\"'"), 1);
}

// A substring index created over existing notes starts empty and is filled
// newest note first; until then searches look into the unfilled notes'
// text, so every answer is the one the complete index gives.
TEST_F(EditingTest, SearchIsCompleteWhileTheIndexIsFilled) {
  std::vector<std::int64_t> withTerm;  // newest first
  for (int i = 0; i < 40; ++i) {
    const Note n = mustCreate(Format("n{}", i), i % 3 == 0 ? Format("x 自托管 self-hosted {}", i) : "plain text");
    if (i % 3 == 0) withTerm.insert(withTerm.begin(), n.ID);
  }
  auto top = [&](std::size_t k) { return std::vector<std::int64_t>(withTerm.begin(), withTerm.begin() + k); };
  // As a release without the index left the database.
  indexPending();
  ASSERT_TRUE(db().Exec("DELETE FROM notes_trigram").has_value());
  ASSERT_TRUE(db().Exec("INSERT INTO notes_trigram_fill (id, below) SELECT 1, MAX(id) + 1 FROM notes").has_value());
  // Changed and new notes get their rows at once, deleted ones lose them.
  const std::int64_t changed = withTerm[5];
  ASSERT_TRUE(repo().Update(alice_, changed, "n", "SELF-HOSTED again").has_value());
  ASSERT_TRUE(repo().SoftDelete(alice_, withTerm[6]));
  withTerm.erase(withTerm.begin() + 6);
  const Note fresh = mustCreate("new", "自托管 self-hosted");
  withTerm.insert(withTerm.begin(), fresh.ID);

  struct Case {
    const char* query;
    std::int64_t limit;
  };
  const Case cases[] = {{"self-hosted", 30}, {"自托管 x", 30}, {"self-hosted", 4}, {"SELF-hosted", 9}};
  auto expected = [&](const Case& c) {
    std::vector<std::int64_t> want = top(std::min<std::size_t>(withTerm.size(), c.limit));
    if (std::string(c.query) == "自托管 x") {
      // Neither the changed note nor the new one has both.
      want = withTerm;
      std::erase(want, changed);
      std::erase(want, fresh.ID);
    }
    return want;
  };
  for (int step = 0;; ++step) {
    for (const Case& c : cases) {
      auto [got, partial] = ids(c.query, c.limit);
      EXPECT_FALSE(partial) << c.query;
      EXPECT_EQ(got, expected(c)) << c.query << " after " << step << " batches";
    }
    auto more = repo().FillSubstringIndex(7);
    ASSERT_TRUE(more.has_value()) << more.error().message();
    if (!*more) break;
    ASSERT_LT(step, 10);
  }
  EXPECT_EQ(count("SELECT count(*) FROM notes_trigram_fill"), 0);
  // The changed and the new note were left to the indexer of changes.
  EXPECT_EQ(count("SELECT count(*) FROM notes_trigram_pending"), 2);
  indexPending();
  for (const Case& c : cases) EXPECT_EQ(ids(c.query, c.limit).first, expected(c)) << c.query;
  EXPECT_EQ(count("SELECT count(*) FROM notes_trigram"), count("SELECT count(*) FROM notes_fts"));
  // Filled rows are the current ones: the changed note is found by its new text only.
  EXPECT_EQ(ids("again").first, std::vector<std::int64_t>{changed});
  // A complete index needs no more batches.
  EXPECT_FALSE(repo().FillSubstringIndex(7).value_or(true));
}

// Many writers at once share commits; each gets its own note, its file
// holds its text, and nothing is left for the start-up to finish.
TEST_F(EditingTest, ConcurrentCreatesAreEachComplete) {
  constexpr int kThreads = 8;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  std::vector<std::vector<Note>> made(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto n = repo().Create(alice_, Format("t{}", t), Format("w{}x{}", t, i));
        if (n) made[t].push_back(*n);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::int64_t> ids;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(made[t].size(), static_cast<std::size_t>(kEach));
    for (const Note& n : made[t]) {
      ids.insert(n.ID);
      EXPECT_EQ(ReadFile(repo().noteFile(alice_, n.ID)).value_or(""), n.Body);
    }
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(count("SELECT count(*) FROM notes_fts"), kThreads * kEach);
  EXPECT_EQ(count("SELECT count(*) FROM notes_trigram_pending"), kThreads * kEach);
  indexPending();
  EXPECT_EQ(count("SELECT count(*) FROM notes_trigram"), kThreads * kEach);
  EXPECT_EQ(count("SELECT count(*) FROM note_file_states WHERE pending IS NOT NULL"), 0);
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_EQ(repo().Recover().value_or(RecoveryReport{}).reindexed, 0);
}

}  // namespace
}  // namespace orventa::note
