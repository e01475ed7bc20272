#include "internal/meta/migrations.h"

#include <string>

namespace orventa::meta {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    email TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'user',
    disabled INTEGER NOT NULL DEFAULT 0,
    token_version INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS refresh_tokens (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    expires_at TEXT NOT NULL,
    revoked INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_refresh_tokens_user_id ON refresh_tokens(user_id);
CREATE INDEX IF NOT EXISTS idx_refresh_tokens_token_hash ON refresh_tokens(token_hash);

CREATE TABLE IF NOT EXISTS password_reset_tokens (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    expires_at TEXT NOT NULL,
    used_at TEXT,
    created_at TEXT NOT NULL,
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_password_reset_tokens_hash ON password_reset_tokens(token_hash);

CREATE TABLE IF NOT EXISTS notes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    path TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    deleted_at TEXT,
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_notes_user_id ON notes(user_id);
CREATE INDEX IF NOT EXISTS idx_notes_user_deleted ON notes(user_id, deleted_at);

CREATE VIRTUAL TABLE IF NOT EXISTS notes_fts USING fts5(
    title,
    body,
    note_id UNINDEXED,
    user_id UNINDEXED,
    tokenize='unicode61'
);

CREATE TABLE IF NOT EXISTS media_assets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    path TEXT NOT NULL,
    name TEXT NOT NULL,
    size INTEGER NOT NULL,
    kind TEXT NOT NULL,
    mod_time TEXT NOT NULL,
    original_time TEXT NOT NULL DEFAULT '',
    version_key TEXT NOT NULL,
    thumbnail_status TEXT NOT NULL DEFAULT 'pending',
    thumbnail_path TEXT NOT NULL DEFAULT '',
    thumbnail_error TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(user_id, path),
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_media_assets_user_time ON media_assets(user_id, mod_time DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_media_assets_thumbnail_status ON media_assets(thumbnail_status, updated_at);

CREATE TABLE IF NOT EXISTS backup_assets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    device_id TEXT NOT NULL,
    source_asset_id TEXT NOT NULL,
    original_name TEXT NOT NULL,
    kind TEXT NOT NULL,
    size INTEGER NOT NULL,
    content_hash TEXT NOT NULL,
    captured_at INTEGER NOT NULL,
    modified_at INTEGER NOT NULL,
    target_path TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    last_error TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    completed_at TEXT,
    UNIQUE(user_id, device_id, source_asset_id),
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_backup_assets_user_hash ON backup_assets(user_id, content_hash, status);
CREATE INDEX IF NOT EXISTS idx_backup_assets_user_status_time ON backup_assets(user_id, status, captured_at, id);
)sql";

// Tables of our own beside the schema above.
// note_file_states: per note, the stamp (inode, size, modification time)
// of the file its index row was built from, so start-up finds notes whose
// file and index disagree without reading every note; and the temporary
// holding a committed change's text until it is renamed into place.
constexpr const char* kOwnTables = R"sql(
CREATE TABLE IF NOT EXISTS note_file_states (
    note_id INTEGER PRIMARY KEY,
    inode INTEGER NOT NULL,
    size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    pending TEXT,
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE
);
)sql";

// note_revisions: per note, a counter raised in the transaction of every
// change of the note (create, change, deletion, re-index of a file edited
// by hand), so two changes within one second of updated_at are still told
// apart. A note without a row is at revision 0.
constexpr const char* kNoteRevisions = R"sql(
CREATE TABLE IF NOT EXISTS note_revisions (
    note_id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL,
    revision INTEGER NOT NULL,
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE,
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
);
)sql";

// Indexes the note listings walk in their order (changed, created, title),
// so a page costs a walk of the index up to its offset and no sort. Adding
// them changes no stored data and no answer.
constexpr const char* kOwnIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_notes_user_live_updated ON notes(user_id, deleted_at, updated_at);
CREATE INDEX IF NOT EXISTS idx_notes_user_live_created ON notes(user_id, deleted_at, created_at);
CREATE INDEX IF NOT EXISTS idx_notes_user_live_title ON notes(user_id, deleted_at, title COLLATE NOCASE);
)sql";

// Substring search over title and text: trigram tokens find any run of
// three or more characters in any script, punctuation included, without
// regard to case. Rows carry their note's id as rowid; they are written in
// batches after the note's own transaction (see notes_trigram_pending).
constexpr const char* kSubstringIndex = R"sql(
CREATE VIRTUAL TABLE notes_trigram USING fts5(
    title,
    body,
    user_id UNINDEXED,
    tokenize='trigram case_sensitive 0'
);
)sql";

// notes_trigram_fill: while the substring index of the notes that existed
// when it was created is being built in the background (newest note
// first), the one row holds the bound: every live note with an id at or
// above "below" has its row. No row: the index is complete.
// notes_trigram_pending: notes written since their substring index row was
// last brought up to date (the row may be missing or stale); the note
// store's background worker indexes them in batches, and searches read
// their text meanwhile. Written in the same transaction as the note.
constexpr const char* kSubstringFillTable = R"sql(
CREATE TABLE IF NOT EXISTS notes_trigram_fill (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    below INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS notes_trigram_pending (
    note_id INTEGER PRIMARY KEY
);
)sql";

// A new substring index starts empty; the notes written from now on get
// their rows as they are written, the older ones from the background fill.
constexpr const char* kStartSubstringFill =
    "INSERT OR REPLACE INTO notes_trigram_fill (id, below) SELECT 1, MAX(id) + 1 FROM notes HAVING MAX(id) IS NOT NULL";

// Columns added after the first release; older databases lack them.
constexpr const char* kColumnAdditions[] = {
    "ALTER TABLE users ADD COLUMN disabled INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE users ADD COLUMN token_version INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE media_assets ADD COLUMN original_time TEXT NOT NULL DEFAULT ''",
};

// Tables of the account features beside the specified session state.
// refresh_sessions: one row per live sign-in, keyed by the id of its
// current refresh token (the row follows the token through rotation), so a
// user can see and end their sessions; session_id is the id of the sign-in's
// first token and stays the same for its whole life.
// password_change_required: accounts that an administrator gave a one-time
// password, until its user sets a new one.
constexpr const char* kAccountTables = R"sql(
CREATE TABLE IF NOT EXISTS refresh_sessions (
    token_id INTEGER PRIMARY KEY,
    session_id INTEGER NOT NULL UNIQUE,
    user_id INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    last_used_at TEXT NOT NULL,
    user_agent TEXT NOT NULL DEFAULT '',
    FOREIGN KEY (token_id) REFERENCES refresh_tokens(id) ON DELETE CASCADE,
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_refresh_sessions_user ON refresh_sessions(user_id);

CREATE TABLE IF NOT EXISTS password_change_required (
    user_id INTEGER PRIMARY KEY,
    created_at TEXT NOT NULL,
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
);
)sql";

// Share links: a path of the owner's tree opened to anyone holding the
// link's token, which is kept only as its SHA-256. Times are milliseconds
// since the Unix epoch; no expiry is NULL, no password the empty text.
// Revoking a link deletes its row.
constexpr const char* kShareTables = R"sql(
CREATE TABLE IF NOT EXISTS share_links (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    path TEXT NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL DEFAULT '',
    expires_at INTEGER,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_share_links_user ON share_links(user_id, id);
)sql";

// storage_moves: folder moves in an object store, which copy and delete
// object by object; a row stays until its move is done, so a move that a
// crash cut short is finished at the next start.
constexpr const char* kStorageTables = R"sql(
CREATE TABLE IF NOT EXISTS storage_moves (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    from_path TEXT NOT NULL,
    to_path TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
-- Folder copies in an object store under way: a copy that a crash cut
-- short is undone at the next start, or finished when it was writing over
-- a folder (whose old objects are partly replaced by then).
CREATE TABLE IF NOT EXISTS storage_copies (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    from_path TEXT NOT NULL,
    to_path TEXT NOT NULL,
    replacing INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
-- Files "orventa migrate-storage" copied into a bucket and verified, with
-- the size and time they had then: a later run skips them while unchanged.
CREATE TABLE IF NOT EXISTS storage_migration (
    user_id INTEGER NOT NULL,
    path TEXT NOT NULL,
    size INTEGER NOT NULL,
    mod_time INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    PRIMARY KEY (user_id, path)
);
-- The modification time a file in an object store keeps where the
-- store's own (the time the object was written) would be wrong: copies,
-- moves and migrated files. A row counts only while the object still has
-- the recorded size and ETag, so any later write of the object, by any
-- path, falls back to the store's time. parent is the folder's path
-- relative to the user's top ("" for the top), name the file's name.
CREATE TABLE IF NOT EXISTS object_times (
    user_id INTEGER NOT NULL,
    parent TEXT NOT NULL,
    name TEXT NOT NULL,
    size INTEGER NOT NULL,
    etag TEXT NOT NULL,
    mod_time INTEGER NOT NULL,
    PRIMARY KEY (user_id, parent, name)
) WITHOUT ROWID;
)sql";

// Usable refresh tokens issued before sessions were recorded become
// sessions of their own, so every live sign-in is listed.
constexpr const char* kAdoptSessions = R"sql(
INSERT OR IGNORE INTO refresh_sessions (token_id, session_id, user_id, created_at, last_used_at, user_agent)
SELECT id, id, user_id, created_at, created_at, ''
FROM refresh_tokens
WHERE revoked = 0 AND expires_at > strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
  AND id NOT IN (SELECT token_id FROM refresh_sessions)
)sql";

// A database with accounts but no administrator (a disabled one counts)
// would leave nobody able to manage accounts: the oldest account takes the
// role, and its sessions end through the raised token version.
constexpr const char* kRepairAdmin = R"sql(
UPDATE users
SET role = 'admin',
    disabled = 0,
    token_version = token_version + 1,
    updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
WHERE id = (SELECT MIN(id) FROM users)
  AND NOT EXISTS (SELECT 1 FROM users WHERE role = 'admin')
)sql";

// Tables of the file features beside the specified file routes.
// file_names: every file and folder of every tree with what a listing
// shows of it, for the name search; folded is the name in small letters
// (FoldCase, kNames), indexed_at_ns when the row was written, so a walk of
// the tree that began before a write does not undo it.
// file_digests: the SHA-256 of a file as it was written by an upload,
// keyed by the file's identity; a row whose size or change time no longer
// match the file describes an earlier content and is not used.
// idx_backup_assets_user_target: an upload asks whether a backup waits for
// its path (then it is hashed on the way); an index changes no stored data.
constexpr const char* kFileTables = R"sql(
CREATE TABLE IF NOT EXISTS file_names (
    user_id INTEGER NOT NULL,
    path TEXT NOT NULL,
    name TEXT NOT NULL,
    folded TEXT NOT NULL,
    is_dir INTEGER NOT NULL,
    size INTEGER NOT NULL,
    mod_time_ns INTEGER NOT NULL,
    indexed_at_ns INTEGER NOT NULL,
    PRIMARY KEY (user_id, path),
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS file_digests (
    device INTEGER NOT NULL,
    inode INTEGER NOT NULL,
    size INTEGER NOT NULL,
    ctime_ns INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    user_id INTEGER NOT NULL,
    recorded_at_ns INTEGER NOT NULL,
    PRIMARY KEY (device, inode),
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_file_digests_recorded ON file_digests(recorded_at_ns);
CREATE INDEX IF NOT EXISTS idx_backup_assets_user_target ON backup_assets(user_id, target_path);
)sql";

constexpr const char* kRevokeAllRefreshTokens = "UPDATE refresh_tokens SET revoked = 1";

// Creates the substring index and, when notes exist, the record of the
// fill that builds their rows after start-up, in one transaction.
Status ensureSubstringIndex(DB& db) {
  if (auto st = db.ExecScript(kSubstringFillTable); !st) return st;
  return db.Transaction([](Conn& conn) -> Status {
    auto present = conn.QueryRow("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'notes_trigram'", {},
                                 [](const Row&) {});
    if (!present) return Fail(present.error());
    if (*present) return Ok();
    if (auto st = conn.ExecScript(kSubstringIndex); !st) return st;
    if (auto r = conn.Exec(kStartSubstringFill); !r) return Fail(r.error());
    return Ok();
  });
}

bool isDuplicateColumn(const Error& err) {
  return err.message().find("duplicate column name") != std::string::npos;
}

}  // namespace

Status Migrate(DB& db) {
  if (auto st = db.ExecScript(kSchema); !st) return st;
  if (auto st = db.ExecScript(kOwnTables); !st) return st;
  if (auto st = db.ExecScript(kOwnIndexes); !st) return st;
  if (auto st = db.ExecScript(kNoteRevisions); !st) return st;
  if (auto st = ensureSubstringIndex(db); !st) return st;

  for (const char* alter : kColumnAdditions) {
    if (auto r = db.Exec(alter); !r && !isDuplicateColumn(r.error())) return std::unexpected(r.error());
  }
  if (auto st = db.ExecScript(kAccountTables); !st) return st;
  if (auto st = db.ExecScript(kStorageTables); !st) return st;
  if (auto st = db.ExecScript(kFileTables); !st) return st;
  if (auto st = db.ExecScript(kShareTables); !st) return st;
  if (auto r = db.Exec(kAdoptSessions); !r) return std::unexpected(r.error());

  auto repaired = db.Exec(kRepairAdmin);
  if (!repaired) return std::unexpected(repaired.error());
  if (repaired->rows_affected > 0) {
    if (auto r = db.Exec(kRevokeAllRefreshTokens); !r) return std::unexpected(r.error());
    if (auto r = db.Exec("DELETE FROM refresh_sessions"); !r) return std::unexpected(r.error());
  }
  return Ok();
}

}  // namespace orventa::meta
