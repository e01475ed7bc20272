// Notes: each note's Markdown text lives in its own file under the data
// directory (notes/<user id>/<note id>.md), its metadata in the `notes`
// table and a copy of title and text in the full-text table `notes_fts`.
// Every operation is limited to the notes of one user.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/common/error.h"
#include "internal/meta/db.h"

namespace orventa::note {

// No live note with that id belongs to that user.
inline const Error ErrNoteNotFound("note not found");

struct Note {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string Title;
  std::string Path;  // relative to the data directory, "/" separators
  std::string Body;  // left out of the JSON when empty
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string DeletedAt;  // left out of the JSON when empty
};

// The JSON form of a note, members in field order.
boost::json::value ToJSON(const Note& n);
boost::json::value ToJSON(const std::vector<Note>& notes);

class Repository {
 public:
  Repository(meta::DB& db, std::string dataDir);

  // Creates a note; the returned note carries the text.
  Result<Note> Create(std::int64_t userID, const std::string& title, const std::string& body);
  // A live note of the user with its text, or ErrNoteNotFound.
  Result<Note> Get(std::int64_t userID, std::int64_t noteID);
  // The user's live notes, most recently changed first, without text. A
  // limit outside 1..200 means 50; a negative offset means 0.
  Result<std::vector<Note>> List(std::int64_t userID, std::int64_t limit, std::int64_t offset);
  // Replaces title and text; returns the note as read back, or ErrNoteNotFound.
  Result<Note> Update(std::int64_t userID, std::int64_t noteID, const std::string& title, const std::string& body);
  // Marks the note deleted and drops it from the search index. The row and
  // the file stay.
  Status SoftDelete(std::int64_t userID, std::int64_t noteID);
  // Full-text search over title and text, best match first, without text. A
  // limit outside 1..100 means 30.
  Result<std::vector<Note>> Search(std::int64_t userID, const std::string& query, std::int64_t limit);

  // Folder of one user's note files.
  std::string noteDir(std::int64_t userID) const;
  // File of one note.
  std::string noteFile(std::int64_t userID, std::int64_t noteID) const;

 private:
  // Replaces the note's full-text row. Runs on a connection inside a
  // transaction, so the delete and the insert are one step and concurrent
  // changes of one note never leave two rows.
  Status ftsUpsert(meta::Conn& conn, std::int64_t noteID, std::int64_t userID, const std::string& title,
                   const std::string& body);
  // Full-text rows carry their note's id as rowid, so a note's row is found
  // without scanning the whole index. Rows written otherwise (by an older
  // release) are renumbered once per process before the first change,
  // keeping the newest row of each note.
  Status ensureKeyedIndex();

  meta::DB& db_;
  std::string dataDir_;
  std::atomic<bool> keyed_{false};
};

Repository NewRepository(meta::DB& db, std::string dataDir);

// The query text Search hands to the full-text engine: double quotes,
// asterisks, parentheses and colons become spaces, then white space at both
// ends goes.
std::string CleanSearchQuery(const std::string& query);

}  // namespace orventa::note
