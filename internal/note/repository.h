// Notes: each note's Markdown text lives in its own file under the data
// directory (notes/<user id>/<note id>.md), its metadata in the `notes`
// table and a copy of title and text in the full-text table `notes_fts`.
// Every operation is limited to the notes of one user.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/common/error.h"
#include "internal/meta/db.h"
#include "internal/meta/group_commit.h"
#include "internal/note/files.h"

namespace orventa::note {

// No live note with that id belongs to that user.
inline const Error ErrNoteNotFound("note not found");
// A change made against an older version than the note's current one.
inline const Error ErrNoteChanged("note changed since it was loaded");
// A change made on condition of revisions the note is no longer at.
inline const Error ErrNoteRevisionChanged("note changed since it was loaded");
// A substring search with more terms than it takes.
inline const Error ErrTooManyTerms("too many search terms");

struct Note {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string Title;
  std::string Path;  // relative to the data directory, "/" separators
  std::string Body;  // left out of the JSON when empty
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string DeletedAt;  // left out of the JSON when empty
  // Raised by every change of the note, so changes within one second of
  // UpdatedAt differ; not part of the JSON. Set by Create, Get and Update.
  std::int64_t Revision = 0;
};

// The JSON form of a note, members in field order.
boost::json::value ToJSON(const Note& n);
boost::json::value ToJSON(const std::vector<Note>& notes);

// A note found by substring search, with an excerpt around its first match.
struct SubstringMatch {
  Note note;  // without text
  // HTML: the note's text escaped, each occurrence of a search term inside
  // <mark>...</mark>, "…" where the excerpt cuts the text.
  std::string snippet;
};

// The note's JSON form followed by "snippet".
boost::json::value ToJSON(const std::vector<SubstringMatch>& matches);

// The answer of a substring search.
struct SubstringResult {
  std::vector<SubstringMatch> matches;
  // A search bound stopped the search before it had looked at every note
  // that could have matched: older matches may be missing.
  bool partial = false;
};

// Orders of a listing: most recently changed first (the default), most
// recently created first, or by title (letter case aside) A to Z.
enum class ListOrder { kUpdated, kCreated, kTitle };

// The steps of a note write, in order. A change becomes visible to readers
// all at once: its text is staged in a temporary file, not yet flushed
// (kWrite), title, index row (with its copy of the text) and the staged
// file's name are committed together, durably (kCommit), the temporary is
// renamed over the note's file (kPublish), and once a flush of the file
// system has put the file on stable storage the record of the staged name
// is cleared (kSettle). Until then the committed copy of the text is the
// one that counts: a crash or a power failure after kCommit is finished by
// Recover, which puts that copy in the file where the file differs; a
// failure before kCommit changes nothing.
enum class WriteStep { kWrite, kCommit, kPublish, kSettle };

// Called before each step of a write; an error fails that step as the
// system call would have. Lets tests inject failures and crashes.
using WriteHook = std::function<Status(WriteStep)>;

// What Recover did.
struct RecoveryReport {
  int published = 0;           // interrupted changes whose text was put into place
  int removedTemporaries = 0;  // leftover temporary files
  int reindexed = 0;           // notes whose file differed from what the index was built from
};

class Repository {
 public:
  Repository(meta::DB& db, std::string dataDir);

  // Creates a note; the returned note carries the text.
  Result<Note> Create(std::int64_t userID, const std::string& title, const std::string& body);
  // A live note of the user with its text, or ErrNoteNotFound.
  Result<Note> Get(std::int64_t userID, std::int64_t noteID);
  // The user's live notes, most recently changed first, without text. A
  // limit outside 1..200 means 50; a negative offset means 0.
  Result<std::vector<Note>> List(std::int64_t userID, std::int64_t limit, std::int64_t offset,
                                 ListOrder order = ListOrder::kUpdated);
  // Replaces title and text; returns the note as read back, or
  // ErrNoteNotFound. With baseUpdatedAt (the updated_at the caller's copy
  // had), a note changed since then is left alone: ErrNoteChanged. With
  // baseRevision, a note whose revision it does not accept is left alone:
  // ErrNoteRevisionChanged (looked at first). The returned note's Revision
  // is the one this change made, even when a later change has already
  // replaced the title and text read back.
  Result<Note> Update(std::int64_t userID, std::int64_t noteID, const std::string& title, const std::string& body,
                      std::optional<std::int64_t> baseUpdatedAt = std::nullopt,
                      const std::function<bool(std::int64_t)>& baseRevision = {});
  // Marks the note deleted and drops it from the search index. The row and
  // the file stay.
  Status SoftDelete(std::int64_t userID, std::int64_t noteID);
  // Full-text search over title and text, best match first, without text. A
  // limit outside 1..100 means 30.
  Result<std::vector<Note>> Search(std::int64_t userID, const std::string& query, std::int64_t limit);
  // Every white-space separated term of query as a literal substring of
  // title or text, letter case aside, all terms required, newest note
  // first; a limit outside 1..100 means 30. Terms of three or more
  // characters are looked up in the trigram index; shorter ones are
  // searched for in the text of at most kShortTermScanRows candidates (the
  // longer terms' matches, else the newest notes) for at most
  // kShortTermScanTime. Notes whose index row is not up to date yet
  // (changed since, or not reached by the fill of an index created over
  // existing notes) are searched for every term in their text, newest
  // first, within the same bounds. Text read this way is folded as the
  // index folds it (FoldCase, kSimple), so both find the same notes. A
  // search that a bound stopped says so (partial).
  Result<SubstringResult> SearchSubstring(std::int64_t userID, const std::string& query, std::int64_t limit);
  static constexpr std::int64_t kShortTermScanRows = 20000;
  static constexpr std::chrono::milliseconds kShortTermScanTime{200};
  static constexpr std::size_t kMaxSubstringTerms = 16;

  // Start-up repair, before any request is served: finishes changes that a
  // crash or a power failure interrupted after their commit (their file is
  // given the committed text where it differs), removes leftover temporaries of
  // the notes folders, and re-indexes every live note whose file is not the
  // one its index row was built from (found by comparing file stamps, so
  // unchanged notes are not read). The first start on a database from a
  // release without file stamps reads every note once.
  Result<RecoveryReport> Recover();

  // One step of the background fill of the substring index: the rows of
  // at most maxNotes live notes below the fill's bound, newest first, and
  // the lowered bound, in one transaction. Returns whether notes remain.
  Result<bool> FillSubstringIndex(std::int64_t maxNotes);
  // Brings the substring index rows of at most maxNotes notes written since
  // up to date, oldest change first, in one transaction; returns how many.
  // The same transaction clears the records of writes whose files were
  // flushed since (see FlushWrites).
  Result<std::int64_t> IndexPendingSubstrings(std::int64_t maxNotes);
  // Called after each committed create or change, which leaves substring
  // indexing to do, and the settling of the write (see SettleWrites). Set
  // before the repository is shared.
  void SetPendingListener(std::function<void()> fn) { pendingListener_ = std::move(fn); }
  // When the last create or change was committed (the epoch of the steady
  // clock before the first), so background work can give way to writers.
  std::chrono::steady_clock::time_point LastWriteAt() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastWrite_.load(std::memory_order_relaxed)));
  }
  // Makes the files of finished writes durable (one flush of the file
  // system for all of them) and clears their records of staged files,
  // which otherwise only start-up would look at again.
  void SettleWrites() { settleIdle(); }
  // Makes the files of finished writes durable like SettleWrites, but
  // leaves their records to the next transaction of note writes (a
  // group's first statement, or a substring index batch): while writers
  // are busy a commit of their own would hold the connection, and a
  // flush of the log, between two groups.
  void FlushWrites() { (void)syncRenamed(); }

  void SetWriteHook(WriteHook hook) { hook_ = std::move(hook); }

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
  // The full-text row of a live note that has none, as values.
  Status ftsInsert(meta::Conn& conn, std::int64_t noteID, std::int64_t userID, const std::string& title,
                   const std::string& body);
  // Lists the note for the substring index worker.
  static Status markSubstringsPending(meta::Conn& conn, std::int64_t noteID);
  // Full-text rows carry their note's id as rowid, so a note's row is found
  // without scanning the whole index. Rows written otherwise (by an older
  // release) are renumbered once per process before the first change,
  // keeping the newest row of each note.
  Status ensureKeyedIndex();
  // Records which file version the note's index row was built from, and
  // the temporary that still has to be renamed into place (empty: none).
  Status recordStamp(meta::Conn& conn, std::int64_t noteID, const std::optional<FileStamp>& stamp,
                     const std::string& pending);
  Status step(WriteStep s);
  // Renames a committed change's text into place.
  Status publish(StagedFile& staged, const std::string& target);
  // Writes the substring index row of a live note from its full-text row
  // (the note has none yet).
  Status indexSubstrings(meta::Conn& conn, std::int64_t noteID);
  // The fill's bound (see FillSubstringIndex), 0 when the index is complete.
  Result<std::int64_t> substringFillBound(meta::Conn& conn);
  // The search itself, on one consistent state of the database.
  Result<SubstringResult> searchSubstringIn(meta::Conn& conn, std::int64_t userID,
                                            const std::vector<std::string>& terms, std::int64_t limit);
  // Live note's updated_at and revision, or nullopt.
  Result<std::optional<std::pair<std::string, std::int64_t>>> liveVersion(std::int64_t userID, std::int64_t noteID);
  // Raises the note's revision, in the transaction of the change; the new
  // one goes to *revision when given.
  static Status bumpRevision(meta::Conn& conn, std::int64_t noteID, std::int64_t userID,
                             std::int64_t* revision = nullptr);

  // Group commit of note writes: one durable commit for the rows, index
  // rows and records of many writes, and no flush of their files on the
  // way (a flush per small file costs more than the commit). The files are
  // settled later, many at once: a flush of the whole file system makes
  // every rename done before it durable, and the records of those writes
  // are then cleared by the next group's first statement, or at once when
  // no writer waits, or by SettleWrites from whoever listens for pending
  // work (off the writers' path). Past kMaxUnsettled renames waiting, a
  // group settles them before its transaction.
  struct Unsettled {
    std::int64_t noteID;
    std::string tempName;
  };
  // Opens the handle of the flushes, before the first write it covers.
  Status openFileSystemSync();
  // Flushes the file system; the renames done before it become settled.
  Status syncRenamed();
  Status clearSettled(meta::Conn& conn);
  void settleIdle();
  void published(std::int64_t noteID, std::string tempName);

  meta::DB& db_;
  std::string dataDir_;
  std::atomic<bool> keyed_{false};
  // Held exclusively from a write's commit to its rename, shared while a
  // reader picks the row and opens the file: commits and renames happen in
  // the same order, and a reader never pairs one version's title with
  // another version's text.
  std::shared_mutex publishMu_;
  WriteHook hook_;
  std::function<void()> pendingListener_;
  std::atomic<std::chrono::steady_clock::rep> lastWrite_{0};
  std::mutex settleMu_;
  std::optional<FileSystemSync> fsSync_;  // opened with the first write
  // A flush failed: some file may not be on stable storage, and which is
  // unknown. No record is cleared any more; start-up checks them all.
  bool syncFailed_ = false;
  std::vector<Unsettled> renamed_;  // renamed, not yet flushed
  std::vector<Unsettled> flushed_;  // flushed, record not yet cleared
  meta::GroupCommit group_;
};

Repository NewRepository(meta::DB& db, std::string dataDir);

// The query text Search hands to the full-text engine: double quotes,
// asterisks, parentheses and colons become spaces, then white space at both
// ends goes.
std::string CleanSearchQuery(const std::string& query);

}  // namespace orventa::note
