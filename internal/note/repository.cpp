#include "internal/note/repository.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <utility>

#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/common/case_fold.h"
#include "internal/common/format.h"
#include "internal/common/fs.h"
#include "internal/common/path.h"

namespace orventa::note {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

constexpr std::int64_t kDefaultListLimit = 50;
constexpr std::int64_t kMaxListLimit = 200;
constexpr std::int64_t kDefaultSearchLimit = 30;
constexpr std::int64_t kMaxSearchLimit = 100;

// Renamed temporaries waiting for a flush before a group does it itself.
constexpr std::size_t kMaxUnsettled = 4096;

// Name prefix of a new note's staged text, before its id is known.
constexpr const char* kNewNotePrefix = "new.md";

// The stamp recorded for a note without a file.
constexpr FileStamp kNoFile{-1, -1, -1};

// Names of staged texts: "<id>.md.XXXXXX.tmp" or "new.md.XXXXXX.tmp".
bool isTempName(std::string_view name) {
  if (name.find('/') != std::string_view::npos || !name.ends_with(".tmp")) return false;
  const std::size_t dot = name.find(".md.");
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view stem = name.substr(0, dot);
  if (stem == "new") return true;
  for (char c : stem) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Errors of a full disk, whichever layer met them, become ErrNoSpace so
// the answer can say so without naming server paths.
Error classify(const Error& err) {
  if (err.Is(ErrNoSpace)) return err;
  const std::string& m = err.message();
  for (const char* text : {"database or disk is full", "no space left on device", "disk quota exceeded"}) {
    if (m.find(text) != std::string::npos) return ErrNoSpace.Wrap(m);
  }
  return err;
}

// Columns every listing selects, in the order readSummary expects. Each
// order walks its own index (see the migration), ties in id order.
constexpr const char* kListSQL =
    "SELECT id, user_id, title, path, created_at, updated_at FROM notes "
    "WHERE user_id = ?1 AND deleted_at IS NULL "
    "ORDER BY updated_at DESC LIMIT ?2 OFFSET ?3";
constexpr const char* kListByCreatedSQL =
    "SELECT id, user_id, title, path, created_at, updated_at FROM notes "
    "WHERE user_id = ?1 AND deleted_at IS NULL "
    "ORDER BY created_at DESC, id DESC LIMIT ?2 OFFSET ?3";
constexpr const char* kListByTitleSQL =
    "SELECT id, user_id, title, path, created_at, updated_at FROM notes "
    "WHERE user_id = ?1 AND deleted_at IS NULL "
    "ORDER BY title COLLATE NOCASE, id LIMIT ?2 OFFSET ?3";

constexpr const char* kSearchSQL =
    "SELECT notes.id, notes.user_id, notes.title, notes.path, notes.created_at, notes.updated_at "
    "FROM notes_fts JOIN notes ON notes.id = notes_fts.note_id "
    "WHERE notes_fts MATCH ?1 AND notes_fts.user_id = ?2 AND notes.deleted_at IS NULL "
    "ORDER BY notes_fts.rank LIMIT ?3";

Note readSummary(const meta::Row& row) {
  Note n;
  n.ID = row.Int64(0);
  n.UserID = row.Int64(1);
  n.Title = row.Text(2);
  n.Path = row.Text(3);
  n.CreatedAt = row.Text(4);
  n.UpdatedAt = row.Text(5);
  return n;
}

// Length of the white-space character at the start of s (0 if none):
// ASCII white space and the Unicode space characters.
std::size_t spaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    if (d == 0x85 || d == 0xA0) return 2;  // U+0085, U+00A0
  }
  if (s.size() >= 3) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    unsigned char e = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
    if (c == 0xE2 && d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space character at the end of s (0 if none).
std::size_t spaceAtEnd(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (spaceAtStart(tail) == len) return len;
  }
  return 0;
}

// Number of characters (code points) of UTF-8 text.
std::size_t charCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Text with letter case folded as the trigram index folds it, so a note
// read in full matches what its index row would.
std::string foldText(std::string_view s, std::vector<std::size_t>* origins = nullptr) {
  return FoldCase(s, CaseFolding::kSimple, origins);
}

// The query's terms: runs between white space, each once.
std::vector<std::string> splitTerms(std::string_view q) {
  std::vector<std::string> terms;
  while (!q.empty()) {
    if (std::size_t n = spaceAtStart(q)) {
      q.remove_prefix(n);
      continue;
    }
    std::size_t end = 0;
    while (end < q.size() && spaceAtStart(q.substr(end)) == 0) ++end;
    std::string term(q.substr(0, end));
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
    q.remove_prefix(end);
  }
  return terms;
}

void appendEscapedHTML(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\n':
      case '\r':
      case '\t': out += ' '; break;
      default: out += c;
    }
  }
}

// Moves a byte offset back to the start of its UTF-8 character.
std::size_t charStart(std::string_view s, std::size_t i) {
  while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

constexpr std::size_t kSnippetBefore = 40;  // bytes of context before the first match
constexpr std::size_t kSnippetLength = 160;  // bytes of the excerpt, matches may run past it

// An excerpt of text around the first occurrence of any term (letter case
// aside), every occurrence inside it marked; nullopt when no term occurs.
std::optional<std::string> markedExcerpt(std::string_view text, const std::vector<std::string>& foldedTerms) {
  // Folding may change a character's length: matches are found in the
  // folded text and cut from the original through each byte's origin.
  std::vector<std::size_t> origins;
  const std::string folded = foldText(text, &origins);
  const auto origin = [&](std::size_t f) { return f < origins.size() ? origins[f] : text.size(); };
  std::size_t first = std::string::npos;
  for (const std::string& t : foldedTerms) first = std::min(first, folded.find(t));
  if (first == std::string::npos) return std::nullopt;
  const std::size_t firstAt = origin(first);
  const std::size_t begin = charStart(text, firstAt > kSnippetBefore ? firstAt - kSnippetBefore : 0);
  const std::size_t end = charStart(text, std::min(text.size(), begin + kSnippetLength));
  std::string out;
  if (begin > 0) out += "…";
  std::size_t f = static_cast<std::size_t>(std::lower_bound(origins.begin(), origins.end(), begin) - origins.begin());
  std::size_t plain = begin;  // start of the text not yet written
  while (f < folded.size() && origin(f) < end) {
    std::size_t longest = 0;
    for (const std::string& t : foldedTerms) {
      if (t.size() > longest && folded.compare(f, t.size(), t) == 0) longest = t.size();
    }
    if (longest == 0) {
      ++f;
      continue;
    }
    const std::size_t from = origin(f);
    const std::size_t to = origin(f + longest);
    appendEscapedHTML(out, text.substr(plain, from - plain));
    out += "<mark>";
    appendEscapedHTML(out, text.substr(from, to - from));
    out += "</mark>";
    f += longest;
    plain = to;
  }
  const std::size_t stop = std::max(plain, end);
  appendEscapedHTML(out, text.substr(plain, stop - plain));
  if (stop < text.size()) out += "…";
  return out;
}

// The snippet of a match: from the text, else from the title, else the
// text's start.
std::string makeSnippet(std::string_view title, std::string_view body, const std::vector<std::string>& foldedTerms) {
  if (auto s = markedExcerpt(body, foldedTerms)) return *s;
  if (auto s = markedExcerpt(title, foldedTerms)) return *s;
  std::string out;
  const std::size_t end = charStart(body, std::min(body.size(), kSnippetLength));
  appendEscapedHTML(out, body.substr(0, end));
  if (end < body.size()) out += "…";
  return out;
}

}  // namespace

boost::json::value ToJSON(const Note& n) {
  boost::json::object o;
  o["id"] = n.ID;
  o["user_id"] = n.UserID;
  o["title"] = n.Title;
  o["path"] = n.Path;
  if (!n.Body.empty()) o["body"] = n.Body;
  o["created_at"] = n.CreatedAt;
  o["updated_at"] = n.UpdatedAt;
  if (!n.DeletedAt.empty()) o["deleted_at"] = n.DeletedAt;
  return o;
}

boost::json::value ToJSON(const std::vector<Note>& notes) {
  boost::json::array a;
  a.reserve(notes.size());
  for (const Note& n : notes) a.push_back(ToJSON(n));
  return a;
}

boost::json::value ToJSON(const std::vector<SubstringMatch>& matches) {
  boost::json::array a;
  a.reserve(matches.size());
  for (const SubstringMatch& m : matches) {
    boost::json::value v = ToJSON(m.note);
    v.as_object()["snippet"] = m.snippet;
    a.push_back(std::move(v));
  }
  return a;
}

std::string CleanSearchQuery(const std::string& query) {
  std::string s = query;
  for (char& c : s) {
    if (c == '"' || c == '*' || c == '(' || c == ')' || c == ':') c = ' ';
  }
  std::string_view v(s);
  while (std::size_t n = spaceAtStart(v)) v.remove_prefix(n);
  while (std::size_t n = spaceAtEnd(v)) v.remove_suffix(n);
  return std::string(v);
}

Repository::Repository(meta::DB& db, std::string dataDir)
    : db_(db),
      dataDir_(std::move(dataDir)),
      group_(db, meta::GroupCommit::Hooks{
                     .beforeBegin =
                         [this](const std::vector<std::string>&) -> Status {
                           bool backlog = false;
                           {
                             std::lock_guard lock(settleMu_);
                             backlog = renamed_.size() > kMaxUnsettled;
                           }
                           // A failed flush leaves the records to start-up;
                           // the group's own writes do not depend on it.
                           if (backlog) (void)syncRenamed();
                           return Ok();
                         },
                     .first = [this](meta::Conn& conn) { return clearSettled(conn); },
                     .exclusive = &publishMu_,
                     .idle =
                         [this] {
                           // With a listener the settling happens there, not
                           // before this writer's answer.
                           if (!pendingListener_) settleIdle();
                         },
                 }) {}

Repository NewRepository(meta::DB& db, std::string dataDir) { return Repository(db, std::move(dataDir)); }

std::string Repository::noteDir(std::int64_t userID) const {
  return path::Join(dataDir_, "notes", std::to_string(userID));
}

std::string Repository::noteFile(std::int64_t userID, std::int64_t noteID) const {
  return path::Join(noteDir(userID), Format("{}.md", noteID));
}

Result<Note> Repository::Create(std::int64_t userID, const std::string& title, const std::string& body) {
  if (auto st = fs::MkdirAll(noteDir(userID), kDirMode); !st) return Fail(classify(st.error()));
  if (auto st = openFileSystemSync(); !st) return Fail(classify(st.error()));
  if (auto st = ensureKeyedIndex(); !st) return Fail(classify(st.error()));
  // The id is not known before the insert, so the text is staged under a
  // neutral name and renamed to "<id>.md" once the row exists. The file is
  // not flushed: the commit holds the text's durable copy (see WriteStep).
  // A group starting meanwhile waits a moment for this writer rather than
  // leaving it a commit of its own.
  meta::GroupCommit::Coming coming(group_);
  auto staged = StagedFile::Write(noteDir(userID), kNewNotePrefix, body, kFileMode,
                                  [this] { return step(WriteStep::kWrite); }, FolderSync::kNone);
  if (!staged) return Fail(staged.error());
  const std::string tempName = staged->name();

  const std::string now = meta::NowSeconds();
  std::int64_t id = 0;
  std::string relPath;
  meta::GroupCommit::Member change;
  change.key = noteDir(userID);
  change.apply = [&](meta::Conn& conn) -> Status {
    auto inserted = conn.Exec(
        "INSERT INTO notes (user_id, title, path, created_at, updated_at) VALUES (?1, ?2, '', ?3, ?3)",
        {meta::Arg(userID), meta::Arg(title), meta::Arg(now)});
    if (!inserted) return Fail(inserted.error());
    id = inserted->last_insert_id;
    relPath = Format("notes/{}/{}.md", userID, id);
    if (auto r = conn.Exec("UPDATE notes SET path = ?1 WHERE id = ?2", {meta::Arg(relPath), meta::Arg(id)}); !r) {
      return Fail(r.error());
    }
    // A new id (never reused) has no index row to replace.
    if (auto st = ftsInsert(conn, id, userID, title, body); !st) return st;
    if (auto st = bumpRevision(conn, id, userID); !st) return st;
    if (auto st = recordStamp(conn, id, staged->stamp(), staged->name()); !st) return st;
    return step(WriteStep::kCommit);
  };
  // Runs with the commit durable and the publish lock held.
  change.committed = [&]() -> Status {
    if (auto st = publish(*staged, noteFile(userID, id)); !st) {
      auto undone = db_.Transaction([&](meta::Conn& conn) -> Status {
        for (const char* sql : {"DELETE FROM notes_fts WHERE rowid = ?1", "DELETE FROM notes_trigram WHERE rowid = ?1",
                                "DELETE FROM notes_trigram_pending WHERE note_id = ?1",
                                "DELETE FROM note_file_states WHERE note_id = ?1",
                                "DELETE FROM note_revisions WHERE note_id = ?1", "DELETE FROM notes WHERE id = ?1"}) {
          if (auto r = conn.Exec(sql, {meta::Arg(id)}); !r) return Fail(r.error());
        }
        return Ok();
      });
      // Could not take the note back: start-up completes it instead.
      if (!undone) staged->Keep();
      return st;
    }
    published(id, tempName);
    return Ok();
  };
  if (auto st = group_.Run(std::move(change), &coming); !st) return Fail(classify(st.error()));
  lastWrite_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (pendingListener_) pendingListener_();

  Note n;
  n.ID = id;
  n.UserID = userID;
  n.Title = title;
  n.Path = relPath;
  n.Body = body;
  n.CreatedAt = now;
  n.UpdatedAt = now;
  n.Revision = 1;
  return n;
}

Result<Note> Repository::Get(std::int64_t userID, std::int64_t noteID) {
  Note n;
  std::optional<ReadableFile> file;
  {
    std::shared_lock lock(publishMu_);
    auto found = db_.QueryRow(
        "SELECT n.id, n.user_id, n.title, n.path, n.created_at, n.updated_at, n.deleted_at, "
        "coalesce(r.revision, 0) FROM notes n LEFT JOIN note_revisions r ON r.note_id = n.id "
        "WHERE n.id = ?1 AND n.user_id = ?2 AND n.deleted_at IS NULL",
        {meta::Arg(noteID), meta::Arg(userID)}, [&](const meta::Row& row) {
          n = readSummary(row);
          n.DeletedAt = row.Text(6);
          n.Revision = row.Int64(7);
        });
    if (!found) return Fail(found.error());
    if (!*found) return Fail(ErrNoteNotFound);
    // Opened before a later change can rename its text over the file, so
    // the text read is the one that goes with this row.
    if (!n.Path.empty()) {
      if (auto opened = ReadableFile::Open(path::Join(dataDir_, n.Path))) file.emplace(std::move(*opened));
    }
  }
  // A file that is missing or unreadable reads as an empty text.
  if (file) {
    if (auto body = file->ReadAll()) n.Body = std::move(*body);
  }
  return n;
}

Result<std::vector<Note>> Repository::List(std::int64_t userID, std::int64_t limit, std::int64_t offset,
                                           ListOrder order) {
  if (limit < 1 || limit > kMaxListLimit) limit = kDefaultListLimit;
  const char* sql = order == ListOrder::kCreated ? kListByCreatedSQL
                    : order == ListOrder::kTitle ? kListByTitleSQL
                                                 : kListSQL;
  std::vector<Note> notes;
  auto st = db_.Query(sql, {meta::Arg(userID), meta::Arg(limit), meta::Arg(offset)},
                      [&](const meta::Row& row) {
                        notes.push_back(readSummary(row));
                        return true;
                      });
  if (!st) return Fail(st.error());
  return notes;
}

Result<Note> Repository::Update(std::int64_t userID, std::int64_t noteID, const std::string& title,
                                const std::string& body, std::optional<std::int64_t> baseUpdatedAt,
                                const std::function<bool(std::int64_t)>& baseRevision) {
  // Whether the note is (still) the caller's version.
  auto checkBase = [&](const std::string& updatedAt, std::int64_t revision) -> Status {
    if (baseRevision && !baseRevision(revision)) return Fail(ErrNoteRevisionChanged);
    if (baseUpdatedAt && meta::ParseTimeSeconds(updatedAt) != baseUpdatedAt) return Fail(ErrNoteChanged);
    return Ok();
  };
  // An unknown or changed note is answered before any text is written.
  auto live = liveVersion(userID, noteID);
  if (!live) return Fail(live.error());
  if (!*live) return Fail(ErrNoteNotFound);
  if (auto st = checkBase((*live)->first, (*live)->second); !st) return Fail(st.error());
  if (auto st = ensureKeyedIndex(); !st) return Fail(classify(st.error()));
  if (auto st = openFileSystemSync(); !st) return Fail(classify(st.error()));
  meta::GroupCommit::Coming coming(group_);
  auto staged = StagedFile::Write(noteDir(userID), Format("{}.md", noteID), body, kFileMode,
                                  [this] { return step(WriteStep::kWrite); }, FolderSync::kNone);
  if (!staged) return Fail(staged.error());
  const std::string tempName = staged->name();

  const std::string now = meta::NowSeconds();
  const std::string target = noteFile(userID, noteID);
  std::string oldTitle;
  std::string oldUpdatedAt;
  std::int64_t written = 0;  // the revision this change makes
  meta::GroupCommit::Member change;
  change.key = noteDir(userID);
  change.apply = [&](meta::Conn& conn) -> Status {
    std::int64_t revision = 0;
    auto found = conn.QueryRow(
        "SELECT n.title, n.updated_at, coalesce(r.revision, 0) FROM notes n "
        "LEFT JOIN note_revisions r ON r.note_id = n.id "
        "WHERE n.id = ?1 AND n.user_id = ?2 AND n.deleted_at IS NULL",
        {meta::Arg(noteID), meta::Arg(userID)}, [&](const meta::Row& row) {
          oldTitle = row.Text(0);
          oldUpdatedAt = row.Text(1);
          revision = row.Int64(2);
        });
    if (!found) return Fail(found.error());
    if (!*found) return Fail(ErrNoteNotFound);
    if (auto st = checkBase(oldUpdatedAt, revision); !st) return st;
    auto changed = conn.Exec("UPDATE notes SET title = ?1, updated_at = ?2 WHERE id = ?3 AND user_id = ?4",
                             {meta::Arg(title), meta::Arg(now), meta::Arg(noteID), meta::Arg(userID)});
    if (!changed) return Fail(changed.error());
    if (auto st = ftsUpsert(conn, noteID, userID, title, body); !st) return st;
    if (auto st = bumpRevision(conn, noteID, userID, &written); !st) return st;
    if (auto st = recordStamp(conn, noteID, staged->stamp(), staged->name()); !st) return st;
    return step(WriteStep::kCommit);
  };
  // Runs with the commit durable and the publish lock held.
  change.committed = [&]() -> Status {
    if (auto st = publish(*staged, target); !st) {
      // The old text is still in place: put title, time and index back.
      auto current = StampOf(target);
      std::string oldBody;
      if (current && *current) oldBody = ReadFile(target).value_or("");
      auto undone = db_.Transaction([&](meta::Conn& conn) -> Status {
        if (!current) return Fail(current.error());
        auto r = conn.Exec("UPDATE notes SET title = ?1, updated_at = ?2 WHERE id = ?3",
                           {meta::Arg(oldTitle), meta::Arg(oldUpdatedAt), meta::Arg(noteID)});
        if (!r) return Fail(r.error());
        if (auto s = ftsUpsert(conn, noteID, userID, oldTitle, oldBody); !s) return s;
        // Raised again rather than put back: a number never stands for two texts.
        if (auto s = bumpRevision(conn, noteID, userID); !s) return s;
        // The text in place may be that of an earlier write not settled
        // yet: the record stays pending until the next flush, and start-up
        // checks the file against the index row that now holds that text.
        return recordStamp(conn, noteID, *current, tempName);
      });
      // Could not take the change back: start-up completes it instead.
      if (!undone) {
        staged->Keep();
      } else {
        published(noteID, tempName);
      }
      return st;
    }
    published(noteID, tempName);
    return Ok();
  };
  if (auto st = group_.Run(std::move(change), &coming); !st) {
    if (st.error().Is(ErrNoteNotFound) || st.error().Is(ErrNoteChanged) || st.error().Is(ErrNoteRevisionChanged)) {
      return Fail(st.error());
    }
    return Fail(classify(st.error()));
  }
  lastWrite_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (pendingListener_) pendingListener_();
  auto n = Get(userID, noteID);
  if (n) n->Revision = written;
  return n;
}

Status Repository::SoftDelete(std::int64_t userID, std::int64_t noteID) {
  const std::string now = meta::NowSeconds();
  const bool keyed = ensureKeyedIndex().has_value();
  // The index row about to go may be the only durable copy of the text of
  // a write not yet settled: its file is flushed first. No group can
  // commit a change of the note meanwhile (it holds this lock exclusively
  // from its commit to its renames).
  std::shared_lock publishing(publishMu_);
  auto unsettled = db_.QueryRow(
      "SELECT 1 FROM note_file_states s JOIN notes n ON n.id = s.note_id "
      "WHERE s.note_id = ?1 AND n.user_id = ?2 AND n.deleted_at IS NULL AND s.pending IS NOT NULL",
      {meta::Arg(noteID), meta::Arg(userID)}, [](const meta::Row&) {});
  if (!unsettled) return Fail(classify(unsettled.error()));
  if (*unsettled) {
    if (auto st = SyncFileAndDir(noteFile(userID, noteID)); !st) return Fail(classify(st.error()));
  }
  auto st = db_.Transaction([&](meta::Conn& conn) -> Status {
    auto changed = conn.Exec(
        "UPDATE notes SET deleted_at = ?1 WHERE id = ?2 AND user_id = ?3 AND deleted_at IS NULL",
        {meta::Arg(now), meta::Arg(noteID), meta::Arg(userID)});
    if (!changed) return Fail(changed.error());
    if (changed->rows_affected == 0) return Fail(ErrNoteNotFound);
    // The note is gone for every reader already; a stale index row would
    // never be listed, since search joins on live notes.
    const char* sql = keyed ? "DELETE FROM notes_fts WHERE rowid = ?1 AND user_id = ?2"
                            : "DELETE FROM notes_fts WHERE note_id = ?1 AND user_id = ?2";
    (void)conn.Exec(sql, {meta::Arg(noteID), meta::Arg(userID)});
    (void)conn.Exec("DELETE FROM notes_trigram WHERE rowid = ?1", {meta::Arg(noteID)});
    (void)conn.Exec("DELETE FROM notes_trigram_pending WHERE note_id = ?1", {meta::Arg(noteID)});
    if (*unsettled) {
      auto r = conn.Exec("UPDATE note_file_states SET pending = NULL WHERE note_id = ?1", {meta::Arg(noteID)});
      if (!r) return Fail(r.error());
    }
    return bumpRevision(conn, noteID, userID);
  });
  if (!st && !st.error().Is(ErrNoteNotFound)) return Fail(classify(st.error()));
  return st;
}

Result<std::vector<Note>> Repository::Search(std::int64_t userID, const std::string& query, std::int64_t limit) {
  const std::string cleaned = CleanSearchQuery(query);
  std::vector<Note> notes;
  if (cleaned.empty()) return notes;
  if (limit < 1 || limit > kMaxSearchLimit) limit = kDefaultSearchLimit;
  auto st = db_.Query(kSearchSQL, {meta::Arg(cleaned), meta::Arg(userID), meta::Arg(limit)},
                      [&](const meta::Row& row) {
                        notes.push_back(readSummary(row));
                        return true;
                      });
  if (!st) return Fail(st.error());
  return notes;
}

Result<SubstringResult> Repository::SearchSubstring(std::int64_t userID, const std::string& query,
                                                    std::int64_t limit) {
  const std::vector<std::string> terms = splitTerms(query);
  if (terms.empty()) return SubstringResult{};
  if (terms.size() > kMaxSubstringTerms) return Fail(ErrTooManyTerms);
  if (limit < 1 || limit > kMaxSearchLimit) limit = kDefaultSearchLimit;
  if (auto st = ensureKeyedIndex(); !st) return Fail(classify(st.error()));
  // One snapshot for the whole search, so the indexer cannot move a note
  // between the index and the lists of notes searched by their text, while
  // writers and the indexer go on.
  Result<SubstringResult> out = SubstringResult{};
  auto st = db_.Snapshot([&](meta::Conn& conn) -> Status {
    out = searchSubstringIn(conn, userID, terms, limit);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<SubstringResult> Repository::searchSubstringIn(meta::Conn& conn, std::int64_t userID,
                                                      const std::vector<std::string>& terms, std::int64_t limit) {
  SubstringResult result;
  std::vector<SubstringMatch>& matches = result.matches;
  auto bound = substringFillBound(conn);
  if (!bound) return Fail(bound.error());

  // Long terms go to the trigram index as phrases (a phrase of trigrams is
  // a literal substring); short ones, which have no trigram, are looked for
  // in the text of a bounded set of candidates.
  std::vector<meta::Value> args{meta::Arg(userID), meta::Arg(limit)};  // ?1, ?2
  std::string phrases;
  std::vector<std::string> shortTerms;  // letter case folded
  for (const std::string& t : terms) {
    if (charCount(t) < 3) {
      shortTerms.push_back(foldText(t));
      continue;
    }
    std::string quoted = "\"";
    for (char c : t) {
      quoted += c;
      if (c == '"') quoted += '"';
    }
    quoted += '"';
    phrases += phrases.empty() ? quoted : " AND " + quoted;
  }

  // Candidates, newest note first: the trigram matches of the long terms,
  // or the user's newest notes when all terms are short. With short terms
  // their number is capped, since each one's text is read and searched.
  std::string candidates;
  std::string text;  // the table the candidates' text is read from
  if (phrases.empty()) {
    candidates = "SELECT id FROM notes WHERE user_id = ?1 AND deleted_at IS NULL ORDER BY id DESC";
    // Every live note has its full-text row, filled or not.
    text = "notes_fts";
  } else {
    args.push_back(meta::Arg(phrases));
    // Rows of notes changed since they were indexed may be stale: those
    // notes are searched in their text below.
    candidates = Format("SELECT rowid AS id FROM notes_trigram WHERE notes_trigram MATCH ?{} AND user_id = ?1 "
                        "AND rowid NOT IN (SELECT note_id FROM notes_trigram_pending) ORDER BY rowid DESC",
                        args.size());
    text = "notes_trigram";
  }
  std::int64_t cap = limit;
  if (shortTerms.empty()) {
    // Index rows exist for live notes only, so the first matches are the answer.
    candidates += " LIMIT ?2";
  } else {
    cap = kShortTermScanRows;
    args.push_back(meta::Arg(cap));
    candidates += Format(" LIMIT ?{}", args.size());
  }
  // The joins run in the candidates' order, so the scan stops at the
  // limit without reading every candidate.
  const std::string sql = Format(
      "SELECT n.id, n.user_id, n.title, n.path, n.created_at, n.updated_at, t.title, t.body "
      "FROM ({}) AS c CROSS JOIN {} t ON t.rowid = c.id CROSS JOIN notes n ON n.id = c.id "
      "WHERE n.user_id = ?1 AND n.deleted_at IS NULL",
      candidates, text);

  std::vector<std::string> folded;
  for (const std::string& t : terms) folded.push_back(foldText(t));
  const auto deadline = std::chrono::steady_clock::now() + kShortTermScanTime;
  std::string foldedTitle;
  std::string foldedBody;
  // Whether every one of these terms is in the row's title or text.
  auto contains = [&](const meta::Row& row, const std::vector<std::string>& want) {
    foldedTitle = foldText(row.Text(6));
    foldedBody = foldText(row.Text(7));
    return std::all_of(want.begin(), want.end(), [&](const std::string& t) {
      return foldedTitle.find(t) != std::string::npos || foldedBody.find(t) != std::string::npos;
    });
  };
  auto match = [&](const meta::Row& row) {
    SubstringMatch m;
    m.note = readSummary(row);
    m.snippet = makeSnippet(row.Text(6), row.Text(7), folded);
    return m;
  };
  // The time bound, looked at now and then.
  std::int64_t looked = 0;
  auto overdue = [&] { return ++looked % 256 == 0 && std::chrono::steady_clock::now() >= deadline; };

  std::int64_t rows = 0;
  bool stopped = false;  // by the limit or a bound, before the candidates ran out
  auto st = conn.Query(sql, args, [&](const meta::Row& row) {
    ++rows;
    if (!shortTerms.empty() && !contains(row, shortTerms)) {
      if (overdue()) {
        result.partial = true;
        stopped = true;
        return false;
      }
      return true;
    }
    matches.push_back(match(row));
    if (static_cast<std::int64_t>(matches.size()) >= limit) {
      stopped = true;
      return false;
    }
    return true;
  });
  if (!st) return Fail(st.error());
  // All candidates the cap let through were read, and there may be more.
  if (!stopped && rows == cap && static_cast<std::int64_t>(matches.size()) < limit) result.partial = true;

  // Notes whose index row is not up to date, or that the fill has not
  // reached, are searched in their text for every term, newest first, down
  // to where the matches found so far make up the answer.
  if (!phrases.empty() && !result.partial) {
    const std::int64_t floor =
        static_cast<std::int64_t>(matches.size()) >= limit ? matches.back().note.ID : 0;
    std::vector<std::int64_t> known;  // ids of the matches so far
    for (const SubstringMatch& m : matches) known.push_back(m.note.ID);
    std::vector<SubstringMatch> scanned;
    std::int64_t budget = kShortTermScanRows;
    constexpr const char* kColumns =
        "SELECT n.id, n.user_id, n.title, n.path, n.created_at, n.updated_at, f.title, f.body ";
    // The notes changed since they were indexed: few, unless writers are far
    // ahead of the indexer. Each one's text is looked at.
    std::int64_t rows = 0;
    auto changed = conn.Query(
        std::string(kColumns) +
            "FROM notes_trigram_pending p CROSS JOIN notes n ON n.id = p.note_id "
            "CROSS JOIN notes_fts f ON f.rowid = n.id "
            "WHERE p.note_id > ?2 AND n.user_id = ?1 AND n.deleted_at IS NULL ORDER BY p.note_id DESC LIMIT ?3",
        {meta::Arg(userID), meta::Arg(floor), meta::Arg(budget)}, [&](const meta::Row& row) {
          ++rows;
          if (contains(row, folded)) {
            scanned.push_back(match(row));
            known.push_back(row.Int64(0));
          } else if (overdue()) {
            result.partial = true;
            return false;
          }
          return true;
        });
    if (!changed) return Fail(changed.error());
    if (rows == budget) result.partial = true;
    budget -= rows;
    // The notes below the fill's bound, newest first, until the matches
    // known at or above the one looked at fill the answer.
    if (*bound > 0 && !result.partial) {
      bool enough = false;
      rows = 0;
      auto older = conn.Query(
          std::string(kColumns) +
              "FROM notes n CROSS JOIN notes_fts f ON f.rowid = n.id "
              "WHERE n.user_id = ?1 AND n.deleted_at IS NULL AND n.id < ?2 AND n.id > ?3 "
              "ORDER BY n.id DESC LIMIT ?4",
          {meta::Arg(userID), meta::Arg(*bound), meta::Arg(floor), meta::Arg(budget)}, [&](const meta::Row& row) {
            ++rows;
            const std::int64_t id = row.Int64(0);
            const auto above = std::count_if(known.begin(), known.end(), [&](std::int64_t i) { return i >= id; });
            if (above >= limit) {
              enough = true;
              return false;
            }
            if (std::find(known.begin(), known.end(), id) == known.end() && contains(row, folded)) {
              scanned.push_back(match(row));
              known.push_back(id);
            } else if (overdue()) {
              result.partial = true;
              return false;
            }
            return true;
          });
      if (!older) return Fail(older.error());
      if (!enough && rows == budget) result.partial = true;
    }
    for (SubstringMatch& m : scanned) matches.push_back(std::move(m));
  }
  std::sort(matches.begin(), matches.end(),
            [](const SubstringMatch& a, const SubstringMatch& b) { return a.note.ID > b.note.ID; });
  if (static_cast<std::int64_t>(matches.size()) > limit) matches.resize(static_cast<std::size_t>(limit));
  return result;
}

Result<std::int64_t> Repository::substringFillBound(meta::Conn& conn) {
  std::int64_t below = 0;
  auto found = conn.QueryRow("SELECT below FROM notes_trigram_fill WHERE id = 1", {},
                            [&](const meta::Row& row) { below = row.Int64(0); });
  if (!found) return Fail(found.error());
  return below;
}

Result<std::int64_t> Repository::IndexPendingSubstrings(std::int64_t maxNotes) {
  std::int64_t done = 0;
  auto st = db_.Transaction([&](meta::Conn& conn) -> Status {
    if (auto cleared = clearSettled(conn); !cleared) return cleared;
    std::vector<std::int64_t> ids;
    auto listed = conn.Query("SELECT note_id FROM notes_trigram_pending ORDER BY note_id LIMIT ?1",
                             {meta::Arg(maxNotes)}, [&](const meta::Row& row) {
                               ids.push_back(row.Int64(0));
                               return true;
                             });
    if (!listed) return Fail(listed.error());
    for (std::int64_t id : ids) {
      auto del = conn.Exec("DELETE FROM notes_trigram WHERE rowid = ?1", {meta::Arg(id)});
      if (!del) return Fail(del.error());
      if (auto st = indexSubstrings(conn, id); !st) return st;
      auto done = conn.Exec("DELETE FROM notes_trigram_pending WHERE note_id = ?1", {meta::Arg(id)});
      if (!done) return Fail(done.error());
    }
    done = static_cast<std::int64_t>(ids.size());
    return Ok();
  });
  if (!st) return Fail(classify(st.error()));
  return done;
}

Status Repository::indexSubstrings(meta::Conn& conn, std::int64_t noteID) {
  // The note's current title and text; a deleted note gets no row. Read
  // first and inserted as values: an INSERT ... SELECT from the full-text
  // table costs the trigram index twice as much.
  std::string title;
  std::string body;
  std::int64_t userID = 0;
  auto found = conn.QueryRow(
      "SELECT f.title, f.body, f.user_id FROM notes_fts f "
      "JOIN notes n ON n.id = f.rowid AND n.user_id = f.user_id AND n.deleted_at IS NULL WHERE f.rowid = ?1",
      {meta::Arg(noteID)}, [&](const meta::Row& row) {
        title = row.Text(0);
        body = row.Text(1);
        userID = row.Int64(2);
      });
  if (!found) return Fail(found.error());
  if (!*found) return Ok();
  auto ins = conn.Exec("INSERT INTO notes_trigram (rowid, title, body, user_id) VALUES (?1, ?2, ?3, ?4)",
                       {meta::Arg(noteID), meta::Arg(std::move(title)), meta::Arg(std::move(body)),
                        meta::Arg(userID)});
  if (!ins) return Fail(ins.error());
  return Ok();
}

Result<bool> Repository::FillSubstringIndex(std::int64_t maxNotes) {
  if (auto st = ensureKeyedIndex(); !st) return Fail(classify(st.error()));
  bool more = false;
  auto st = db_.Transaction([&](meta::Conn& conn) -> Status {
    std::int64_t below = 0;
    auto found = conn.QueryRow("SELECT below FROM notes_trigram_fill WHERE id = 1", {},
                               [&](const meta::Row& row) { below = row.Int64(0); });
    if (!found) return Fail(found.error());
    if (!*found) return Ok();
    // Full-text rows exist for live notes only and carry the note's id as
    // rowid: the batch is the next maxNotes of them below the bound.
    std::int64_t lowest = below;
    std::int64_t rows = 0;
    auto listed = conn.Query("SELECT rowid FROM notes_fts WHERE rowid < ?1 ORDER BY rowid DESC LIMIT ?2",
                             {meta::Arg(below), meta::Arg(maxNotes)}, [&](const meta::Row& row) {
                               lowest = row.Int64(0);
                               ++rows;
                               return true;
                             });
    if (!listed) return Fail(listed.error());
    if (rows > 0) {
      // Notes changed since the index was created have their rows already,
      // or are the pending work's.
      std::vector<std::int64_t> ids;
      auto unfilled = conn.Query(
          "SELECT f.rowid FROM notes_fts f WHERE f.rowid >= ?1 AND f.rowid < ?2 "
          "AND NOT EXISTS (SELECT 1 FROM notes_trigram t WHERE t.rowid = f.rowid) "
          "AND NOT EXISTS (SELECT 1 FROM notes_trigram_pending p WHERE p.note_id = f.rowid)",
          {meta::Arg(lowest), meta::Arg(below)}, [&](const meta::Row& row) {
            ids.push_back(row.Int64(0));
            return true;
          });
      if (!unfilled) return Fail(unfilled.error());
      for (std::int64_t id : ids) {
        if (auto st = indexSubstrings(conn, id); !st) return st;
      }
    }
    more = rows == maxNotes;
    auto moved = more ? conn.Exec("UPDATE notes_trigram_fill SET below = ?1 WHERE id = 1", {meta::Arg(lowest)})
                      : conn.Exec("DELETE FROM notes_trigram_fill");
    if (!moved) return Fail(moved.error());
    return Ok();
  });
  if (!st) return Fail(classify(st.error()));
  return more;
}

Result<std::optional<std::pair<std::string, std::int64_t>>> Repository::liveVersion(std::int64_t userID,
                                                                                    std::int64_t noteID) {
  std::optional<std::pair<std::string, std::int64_t>> version;
  auto found = db_.QueryRow(
      "SELECT n.updated_at, coalesce(r.revision, 0) FROM notes n LEFT JOIN note_revisions r ON r.note_id = n.id "
      "WHERE n.id = ?1 AND n.user_id = ?2 AND n.deleted_at IS NULL",
      {meta::Arg(noteID), meta::Arg(userID)},
      [&](const meta::Row& row) { version.emplace(row.Text(0), row.Int64(1)); });
  if (!found) return Fail(found.error());
  return version;
}

Status Repository::bumpRevision(meta::Conn& conn, std::int64_t noteID, std::int64_t userID,
                                std::int64_t* revision) {
  auto r = conn.Exec(
      "INSERT INTO note_revisions (note_id, user_id, revision) VALUES (?1, ?2, 1) "
      "ON CONFLICT(note_id) DO UPDATE SET revision = revision + 1",
      {meta::Arg(noteID), meta::Arg(userID)});
  if (!r) return Fail(r.error());
  if (revision == nullptr) return Ok();
  auto found = conn.QueryRow("SELECT revision FROM note_revisions WHERE note_id = ?1", {meta::Arg(noteID)},
                             [&](const meta::Row& row) { *revision = row.Int64(0); });
  if (!found) return Fail(found.error());
  return Ok();
}

Status Repository::step(WriteStep s) {
  if (!hook_) return Ok();
  return hook_(s);
}

Status Repository::publish(StagedFile& staged, const std::string& target) {
  if (auto st = step(WriteStep::kPublish); !st) return st;
  return staged.Publish(target);
}

void Repository::published(std::int64_t noteID, std::string tempName) {
  std::lock_guard lock(settleMu_);
  renamed_.push_back({noteID, std::move(tempName)});
}

Status Repository::openFileSystemSync() {
  std::lock_guard lock(settleMu_);
  if (fsSync_) return Ok();
  auto opened = FileSystemSync::Open(path::Join(dataDir_, "notes"));
  if (!opened) return Fail(opened.error());
  fsSync_.emplace(std::move(*opened));
  return Ok();
}

Status Repository::syncRenamed() {
  // Every rename recorded so far happened before this flush.
  std::vector<Unsettled> renamed;
  FileSystemSync* sync = nullptr;
  {
    std::lock_guard lock(settleMu_);
    renamed.swap(renamed_);
    // Set before the first write, never reset.
    if (fsSync_) sync = &*fsSync_;
    if (syncFailed_) return Ok();
  }
  if (renamed.empty()) return Ok();
  Status synced = sync != nullptr ? sync->Sync() : Fail(Error("note files: no flush handle"));
  std::lock_guard lock(settleMu_);
  if (!synced) {
    // The records stay; start-up puts the committed text in place.
    syncFailed_ = true;
    return Fail(classify(synced.error()));
  }
  for (Unsettled& u : renamed) {
    // A failed settle step leaves the record for Recover.
    if (step(WriteStep::kSettle)) flushed_.push_back(std::move(u));
  }
  return Ok();
}

Status Repository::clearSettled(meta::Conn& conn) {
  std::vector<Unsettled> flushed;
  {
    std::lock_guard lock(settleMu_);
    flushed.swap(flushed_);
  }
  // Only the record of this very write: a later change of the note has a
  // record of its own.
  for (const Unsettled& u : flushed) {
    auto r = conn.Exec("UPDATE note_file_states SET pending = NULL WHERE note_id = ?1 AND pending = ?2",
                       {meta::Arg(u.noteID), meta::Arg(u.tempName)});
    if (!r) return Fail(r.error());
  }
  return Ok();
}

void Repository::settleIdle() {
  // Until a file is on stable storage its record must stay: a power
  // failure could still lose or shorten it, or bring back the old one.
  {
    std::lock_guard lock(settleMu_);
    if (renamed_.empty() && flushed_.empty()) return;
  }
  (void)syncRenamed();
  (void)db_.Transaction([this](meta::Conn& conn) { return clearSettled(conn); });
}

Status Repository::recordStamp(meta::Conn& conn, std::int64_t noteID, const std::optional<FileStamp>& stamp,
                               const std::string& pending) {
  const FileStamp s = stamp.value_or(kNoFile);
  // An upsert rather than INSERT OR REPLACE: a replace opens a statement
  // journal, which makes the full-text tables of the transaction write out
  // what they hold so far, one index segment per note instead of per group.
  auto r = conn.Exec(
      "INSERT INTO note_file_states (note_id, inode, size, mtime_ns, pending) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(note_id) DO UPDATE SET inode = excluded.inode, size = excluded.size, "
      "mtime_ns = excluded.mtime_ns, pending = excluded.pending",
      {meta::Arg(noteID), meta::Arg(s.inode), meta::Arg(s.size), meta::Arg(s.mtimeNanos),
       pending.empty() ? meta::Value(meta::Null{}) : meta::Arg(pending)});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<RecoveryReport> Repository::Recover() {
  RecoveryReport report;
  if (auto st = ensureKeyedIndex(); !st) return Fail(st.error());

  // 1. Writes committed but not known to be on stable storage: the rename
  // may not have happened yet, and after a power failure the file may be
  // missing, short or an older version. The committed index row holds the
  // text that counts; the file gets it wherever the two differ.
  struct Pending {
    std::int64_t noteID;
    std::int64_t userID;
    std::string name;
    std::optional<std::string> text;  // none: deleted, or no index row
  };
  std::vector<Pending> pending;
  auto listed = db_.Query(
      "SELECT s.note_id, n.user_id, s.pending, f.body, f.rowid IS NOT NULL FROM note_file_states s "
      "JOIN notes n ON n.id = s.note_id "
      "LEFT JOIN notes_fts f ON f.rowid = s.note_id AND f.user_id = n.user_id AND n.deleted_at IS NULL "
      "WHERE s.pending IS NOT NULL",
      {}, [&](const meta::Row& row) {
        Pending p{row.Int64(0), row.Int64(1), row.Text(2), std::nullopt};
        if (row.Int64(4) != 0) p.text = row.Text(3);
        pending.push_back(std::move(p));
        return true;
      });
  if (!listed) return Fail(listed.error());
  for (const Pending& p : pending) {
    const std::string target = noteFile(p.userID, p.noteID);
    const std::string tmp = isTempName(p.name) ? path::Join(noteDir(p.userID), p.name) : std::string();
    if (p.text) {
      auto current = StampOf(target);
      if (!current) return Fail(current.error());
      if (!*current || ReadFile(target).value_or("") != *p.text) {
        if (auto st = fs::MkdirAll(noteDir(p.userID), kDirMode); !st) return Fail(st.error());
        auto staged = StagedFile::Write(noteDir(p.userID), Format("{}.md", p.noteID), *p.text, kFileMode, {},
                                        FolderSync::kNone);
        if (!staged) return Fail(staged.error());
        if (auto st = staged->Publish(target); !st) return Fail(st.error());
        ++report.published;
      }
      if (!tmp.empty()) (void)::unlink(tmp.c_str());
      continue;
    }
    // A deleted note keeps the file it has; a staged text still waiting is
    // put in place as it was meant to be.
    if (tmp.empty()) continue;
    auto stamp = StampOf(tmp);
    if (!stamp) return Fail(stamp.error());
    if (*stamp) {
      if (::rename(tmp.c_str(), target.c_str()) != 0) {
        return Fail(Error(Format("rename {}: {}", tmp, orventa::fs::ErrnoText(errno))));
      }
      ++report.published;
    }
  }
  if (!pending.empty()) {
    // One flush for every file put in place or found right, then the
    // records go, each with the stamp of the file now in place.
    auto sync = FileSystemSync::Open(path::Join(dataDir_, "notes"));
    if (!sync) return Fail(sync.error());
    if (auto st = sync->Sync(); !st) return Fail(st.error());
    auto st = db_.Transaction([&](meta::Conn& conn) -> Status {
      for (const Pending& p : pending) {
        if (!p.text) {
          auto r = conn.Exec("UPDATE note_file_states SET pending = NULL WHERE note_id = ?1", {meta::Arg(p.noteID)});
          if (!r) return Fail(r.error());
          continue;
        }
        auto stamp = StampOf(noteFile(p.userID, p.noteID));
        if (!stamp) return Fail(stamp.error());
        if (auto s = recordStamp(conn, p.noteID, *stamp, ""); !s) return s;
      }
      return Ok();
    });
    if (!st) return Fail(st.error());
  }

  // 2. Temporaries of writes that never reached their commit.
  std::error_code ec;
  const std::string notesRoot = path::Join(dataDir_, "notes");
  for (std::filesystem::directory_iterator users(notesRoot, ec), end; !ec && users != end; users.increment(ec)) {
    if (!users->is_directory(ec)) continue;
    std::error_code inner;
    for (std::filesystem::directory_iterator it(users->path(), inner); !inner && it != end; it.increment(inner)) {
      if (!isTempName(it->path().filename().string())) continue;
      if (::unlink(it->path().c_str()) == 0) ++report.removedTemporaries;
    }
  }

  // 3. Index rows built from another file than the one in place: after a
  // crash of an older release, a restore from backup or an edit by hand.
  struct Live {
    std::int64_t noteID;
    std::int64_t userID;
    std::string path;
    std::optional<FileStamp> recorded;
  };
  std::vector<Live> live;
  listed = db_.Query(
      "SELECT n.id, n.user_id, n.path, s.inode, s.size, s.mtime_ns FROM notes n "
      "LEFT JOIN note_file_states s ON s.note_id = n.id WHERE n.deleted_at IS NULL",
      {}, [&](const meta::Row& row) {
        Live l{row.Int64(0), row.Int64(1), row.Text(2), std::nullopt};
        if (!row.IsNull(3)) l.recorded = FileStamp{row.Int64(3), row.Int64(4), row.Int64(5)};
        live.push_back(std::move(l));
        return true;
      });
  if (!listed) return Fail(listed.error());
  for (const Live& l : live) {
    const std::string file = l.path.empty() ? std::string() : path::Join(dataDir_, l.path);
    std::optional<FileStamp> actual;
    if (!file.empty()) {
      auto stamp = StampOf(file);
      if (!stamp) return Fail(stamp.error());
      actual = *stamp;
    }
    if (l.recorded && *l.recorded == actual.value_or(kNoFile)) continue;
    // Read as Get reads it: what cannot be read is an empty text.
    std::string body = actual ? ReadFile(file).value_or("") : "";
    auto st = db_.Transaction([&](meta::Conn& conn) -> Status {
      std::string title;
      auto found = conn.QueryRow("SELECT title FROM notes WHERE id = ?1", {meta::Arg(l.noteID)},
                                 [&](const meta::Row& row) { title = row.Text(0); });
      if (!found) return Fail(found.error());
      if (auto s = ftsUpsert(conn, l.noteID, l.userID, title, body); !s) return s;
      // The text may differ from every version a client loaded.
      if (auto s = bumpRevision(conn, l.noteID, l.userID); !s) return s;
      return recordStamp(conn, l.noteID, actual, "");
    });
    if (!st) return Fail(st.error());
    ++report.reindexed;
  }
  return report;
}

Status Repository::ftsUpsert(meta::Conn& conn, std::int64_t noteID, std::int64_t userID, const std::string& title,
                             const std::string& body) {
  auto del = conn.Exec("DELETE FROM notes_fts WHERE rowid = ?1 AND user_id = ?2",
                       {meta::Arg(noteID), meta::Arg(userID)});
  if (!del) return Fail(del.error());
  // A note deleted meanwhile gets no row back. Looked up apart from the
  // insert: an INSERT ... SELECT opens a statement journal, which makes the
  // full-text table write out what it holds so far (an index segment per
  // note rather than one per group commit).
  auto live = conn.QueryRow("SELECT 1 FROM notes WHERE id = ?1 AND user_id = ?2 AND deleted_at IS NULL",
                            {meta::Arg(noteID), meta::Arg(userID)}, [](const meta::Row&) {});
  if (!live) return Fail(live.error());
  if (*live) return ftsInsert(conn, noteID, userID, title, body);
  return markSubstringsPending(conn, noteID);
}

Status Repository::ftsInsert(meta::Conn& conn, std::int64_t noteID, std::int64_t userID, const std::string& title,
                             const std::string& body) {
  auto ins = conn.Exec("INSERT INTO notes_fts (rowid, title, body, note_id, user_id) VALUES (?1, ?2, ?3, ?1, ?4)",
                       {meta::Arg(noteID), meta::Arg(title), meta::Arg(body), meta::Arg(userID)});
  if (!ins) return Fail(ins.error());
  return markSubstringsPending(conn, noteID);
}

Status Repository::markSubstringsPending(meta::Conn& conn, std::int64_t noteID) {
  // The substring index row follows later, in a batch of the background
  // worker; until then searches read the note's text.
  auto pending = conn.Exec("INSERT OR IGNORE INTO notes_trigram_pending (note_id) VALUES (?1)", {meta::Arg(noteID)});
  if (!pending) return Fail(pending.error());
  return Ok();
}

Status Repository::ensureKeyedIndex() {
  if (keyed_.load(std::memory_order_acquire)) return Ok();
  auto st = db_.Transaction([](meta::Conn& conn) -> Status {
    auto unkeyed = conn.QueryRow("SELECT 1 FROM notes_fts WHERE rowid IS NOT note_id LIMIT 1", {},
                                 [](const meta::Row&) {});
    if (!unkeyed) return Fail(unkeyed.error());
    if (!*unkeyed) return Ok();
    const char* steps[] = {
        "CREATE TEMP TABLE IF NOT EXISTS notes_fts_rekey (title, body, note_id INTEGER PRIMARY KEY, user_id)",
        "DELETE FROM temp.notes_fts_rekey",
        // The newest row of each note wins; rows without a usable note id
        // could never be found by a search anyway.
        "INSERT OR REPLACE INTO temp.notes_fts_rekey (title, body, note_id, user_id) "
        "SELECT title, body, note_id, user_id FROM notes_fts WHERE typeof(note_id) = 'integer' ORDER BY rowid",
        "DELETE FROM notes_fts",
        "INSERT INTO notes_fts (rowid, title, body, note_id, user_id) "
        "SELECT note_id, title, body, note_id, user_id FROM temp.notes_fts_rekey",
        "DROP TABLE temp.notes_fts_rekey",
    };
    for (const char* sql : steps) {
      if (auto r = conn.Exec(sql); !r) return Fail(r.error());
    }
    return Ok();
  });
  if (!st) return st;
  keyed_.store(true, std::memory_order_release);
  return Ok();
}

}  // namespace orventa::note
