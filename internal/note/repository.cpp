#include "internal/note/repository.h"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/common/format.h"
#include "internal/common/fs.h"
#include "internal/common/path.h"
#include "internal/note/files.h"

namespace orventa::note {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

constexpr std::int64_t kDefaultListLimit = 50;
constexpr std::int64_t kMaxListLimit = 200;
constexpr std::int64_t kDefaultSearchLimit = 30;
constexpr std::int64_t kMaxSearchLimit = 100;

// Columns every listing selects, in the order readSummary expects.
constexpr const char* kListSQL =
    "SELECT id, user_id, title, path, created_at, updated_at FROM notes "
    "WHERE user_id = ?1 AND deleted_at IS NULL "
    "ORDER BY updated_at DESC LIMIT ?2 OFFSET ?3";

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

Repository::Repository(meta::DB& db, std::string dataDir) : db_(db), dataDir_(std::move(dataDir)) {}

Repository NewRepository(meta::DB& db, std::string dataDir) { return Repository(db, std::move(dataDir)); }

std::string Repository::noteDir(std::int64_t userID) const {
  return path::Join(dataDir_, "notes", std::to_string(userID));
}

std::string Repository::noteFile(std::int64_t userID, std::int64_t noteID) const {
  return path::Join(noteDir(userID), Format("{}.md", noteID));
}

Result<Note> Repository::Create(std::int64_t userID, const std::string& title, const std::string& body) {
  const std::string now = meta::NowSeconds();
  auto inserted = db_.Exec(
      "INSERT INTO notes (user_id, title, path, created_at, updated_at) VALUES (?1, ?2, '', ?3, ?3)",
      {meta::Arg(userID), meta::Arg(title), meta::Arg(now)});
  if (!inserted) return Fail(inserted.error());
  const std::int64_t id = inserted->last_insert_id;

  const std::string relPath = Format("notes/{}/{}.md", userID, id);
  if (auto st = fs::MkdirAll(noteDir(userID), kDirMode); !st) return Fail(st.error());
  if (auto st = WriteFileAtomic(noteFile(userID, id), body, kFileMode); !st) return Fail(st.error());
  if (auto st = ensureKeyedIndex(); !st) return Fail(st.error());
  // Path and index row in one commit: a create costs two commits, not three.
  auto indexed = db_.Transaction([&](meta::Conn& conn) -> Status {
    if (auto r = conn.Exec("UPDATE notes SET path = ?1 WHERE id = ?2", {meta::Arg(relPath), meta::Arg(id)}); !r) {
      return Fail(r.error());
    }
    return ftsUpsert(conn, id, userID, title, body);
  });
  if (!indexed) return Fail(indexed.error());

  Note n;
  n.ID = id;
  n.UserID = userID;
  n.Title = title;
  n.Path = relPath;
  n.Body = body;
  n.CreatedAt = now;
  n.UpdatedAt = now;
  return n;
}

Result<Note> Repository::Get(std::int64_t userID, std::int64_t noteID) {
  Note n;
  auto found = db_.QueryRow(
      "SELECT id, user_id, title, path, created_at, updated_at, deleted_at FROM notes "
      "WHERE id = ?1 AND user_id = ?2 AND deleted_at IS NULL",
      {meta::Arg(noteID), meta::Arg(userID)}, [&](const meta::Row& row) {
        n = readSummary(row);
        n.DeletedAt = row.Text(6);
      });
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrNoteNotFound);

  // A file that is missing or unreadable reads as an empty text.
  if (!n.Path.empty()) {
    if (auto body = ReadFile(path::Join(dataDir_, n.Path))) n.Body = std::move(*body);
  }
  return n;
}

Result<std::vector<Note>> Repository::List(std::int64_t userID, std::int64_t limit, std::int64_t offset) {
  if (limit < 1 || limit > kMaxListLimit) limit = kDefaultListLimit;
  std::vector<Note> notes;
  auto st = db_.Query(kListSQL, {meta::Arg(userID), meta::Arg(limit), meta::Arg(offset)},
                      [&](const meta::Row& row) {
                        notes.push_back(readSummary(row));
                        return true;
                      });
  if (!st) return Fail(st.error());
  return notes;
}

Result<Note> Repository::Update(std::int64_t userID, std::int64_t noteID, const std::string& title,
                                const std::string& body) {
  const std::string now = meta::NowSeconds();
  auto changed = db_.Exec(
      "UPDATE notes SET title = ?1, updated_at = ?2 WHERE id = ?3 AND user_id = ?4 AND deleted_at IS NULL",
      {meta::Arg(title), meta::Arg(now), meta::Arg(noteID), meta::Arg(userID)});
  if (!changed) return Fail(changed.error());
  if (changed->rows_affected == 0) return Fail(ErrNoteNotFound);

  if (auto st = WriteFileAtomic(noteFile(userID, noteID), body, kFileMode); !st) return Fail(st.error());
  if (auto st = ensureKeyedIndex(); !st) return Fail(st.error());
  auto indexed =
      db_.Transaction([&](meta::Conn& conn) -> Status { return ftsUpsert(conn, noteID, userID, title, body); });
  if (!indexed) return Fail(indexed.error());
  return Get(userID, noteID);
}

Status Repository::SoftDelete(std::int64_t userID, std::int64_t noteID) {
  const std::string now = meta::NowSeconds();
  const bool keyed = ensureKeyedIndex().has_value();
  return db_.Transaction([&](meta::Conn& conn) -> Status {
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
    return Ok();
  });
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

Status Repository::ftsUpsert(meta::Conn& conn, std::int64_t noteID, std::int64_t userID, const std::string& title,
                             const std::string& body) {
  auto del = conn.Exec("DELETE FROM notes_fts WHERE rowid = ?1 AND user_id = ?2",
                       {meta::Arg(noteID), meta::Arg(userID)});
  if (!del) return Fail(del.error());
  // A note deleted meanwhile gets no row back.
  auto ins = conn.Exec(
      "INSERT INTO notes_fts (rowid, title, body, note_id, user_id) "
      "SELECT ?3, ?1, ?2, ?3, ?4 WHERE EXISTS "
      "(SELECT 1 FROM notes WHERE id = ?3 AND user_id = ?4 AND deleted_at IS NULL)",
      {meta::Arg(title), meta::Arg(body), meta::Arg(noteID), meta::Arg(userID)});
  if (!ins) return Fail(ins.error());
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
