// The metadata database: one SQLite connection for writes shared by every
// thread, and a few read connections beside it. Statements on the write
// connection run one after the other; a Conn (or a transaction) holds the
// connection from its start to its end. A SELECT run through the DB
// shorthands (Query, QueryRow) goes to a free read connection instead, so a
// read never waits for a transaction, its commit or its flush: it sees every
// change committed before it started (the journal is a write-ahead log), and
// nothing of a connection's own state (temporary tables, last_insert_rowid()).
// Prepared statements are cached per connection by their SQL text and reused.
//
// Errors carry SQLite's own message text ("UNIQUE constraint failed:
// users.username", "duplicate column name: disabled", ...), so callers can
// recognise them.
//
// A thread that holds a connection (inside Transaction, a Query callback or
// an Acquire'd Conn) must use that Conn for further statements: calling the
// DB shorthands from there fails with ErrConnHeld instead of waiting for
// itself forever (or for a read connection that only its own caller would
// give back).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orventa::meta {

inline const Error ErrClosed("sql: database is closed");
inline const Error ErrConnHeld("sql: connection already held by this thread");

// True for errors of a UNIQUE (or PRIMARY KEY) constraint.
bool IsUniqueConstraint(const Error& err);

// A bound parameter or a column value.
struct Null {};
using Value = std::variant<Null, std::int64_t, double, std::string>;

// Converts common argument types into Values.
inline Value Arg(std::int64_t v) { return v; }
inline Value Arg(int v) { return static_cast<std::int64_t>(v); }
inline Value Arg(unsigned v) { return static_cast<std::int64_t>(v); }
inline Value Arg(long long v) { return static_cast<std::int64_t>(v); }
inline Value Arg(unsigned long v) { return static_cast<std::int64_t>(v); }
inline Value Arg(unsigned long long v) { return static_cast<std::int64_t>(v); }
inline Value Arg(bool v) { return static_cast<std::int64_t>(v ? 1 : 0); }
inline Value Arg(double v) { return v; }
inline Value Arg(std::string v) { return v; }
inline Value Arg(std::string_view v) { return std::string(v); }
inline Value Arg(const char* v) { return std::string(v); }
inline Value Arg(Null) { return Null{}; }
template <typename T>
Value Arg(const std::optional<T>& v) { return v ? Arg(*v) : Value(Null{}); }

// One result row; valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  std::int64_t Int64(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;  // NULL reads as ""
  std::optional<std::string> OptText(int col) const;  // NULL reads as nullopt
  bool IsNull(int col) const;
  int Columns() const;

 private:
  sqlite3_stmt* stmt_;
};

struct ExecResult {
  std::int64_t last_insert_id = 0;
  std::int64_t rows_affected = 0;  // 0 for statements that change nothing
};

class DB;

// Exclusive use of a connection while alive: the write connection, or a
// read connection whose statements may only read.
class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Conn& operator=(Conn&&) = delete;
  Conn(Conn&&) noexcept;
  ~Conn();

  // Runs one statement with parameters ?1..?n (rows it returns are skipped).
  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {});
  // Runs a statement and calls fn for each row; fn may stop early by
  // returning false. fn may run further statements on this Conn.
  Status Query(std::string_view sql, const std::vector<Value>& args,
               const std::function<bool(const Row&)>& fn);
  // Runs a statement and calls fn for the first row only; returns whether there was one.
  Result<bool> QueryRow(std::string_view sql, const std::vector<Value>& args,
                        const std::function<void(const Row&)>& fn);
  // Runs a multi-statement script without parameters.
  Status ExecScript(std::string_view script);

 private:
  friend class DB;
  struct Link;
  struct Reader;
  Conn(DB* db, std::unique_lock<std::mutex> lock);
  Conn(DB* db, Reader* reader);
  DB* db_;
  Link* link_;
  std::unique_lock<std::mutex> lock_;  // the write connection's
  Reader* reader_ = nullptr;           // or the read connection held
};

class DB {
 public:
  // Opens (and creates) the file, applies WAL, synchronous FULL, busy
  // timeout 5000 ms and foreign keys, in that order, and pings it.
  static Result<std::unique_ptr<DB>> Open(const std::string& path);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits for the connection and holds it. Calling it again on a thread that
  // already holds the connection is a programming error (std::logic_error).
  Conn Acquire();

  // Shorthands that hold a connection for one statement: a read connection
  // for a SELECT that only reads (see above), else the write connection.
  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {});
  Status Query(std::string_view sql, const std::vector<Value>& args,
               const std::function<bool(const Row&)>& fn);
  Result<bool> QueryRow(std::string_view sql, const std::vector<Value>& args,
                        const std::function<void(const Row&)>& fn);
  Status ExecScript(std::string_view script);

  // Runs fn inside BEGIN IMMEDIATE ... COMMIT on the held connection; rolls
  // back when fn fails (its error is returned), when commit fails, or when fn
  // throws (the exception passes on).
  Status Transaction(const std::function<Status(Conn&)>& fn);

  // Runs fn on one read connection inside a read transaction, so all its
  // statements see the same committed state while writers go on; only
  // statements that read may run on it. Without read connections the write
  // connection serves (held for the whole of fn).
  Status Snapshot(const std::function<Status(Conn&)>& fn);

  // Closes the connections; later use fails with ErrClosed. Waits for them
  // to be free first.
  void Close();

  // Read connections at most, opened when first needed.
  static constexpr std::size_t kMaxReaders = 4;

  // Copying the log back into the database (a checkpoint) is left to a
  // thread of its own with a connection of its own, started once the log
  // first holds kCheckpointPages: a checkpoint flushes the database file and
  // would otherwise stall the commit that happens to cross the mark, and
  // every writer queued behind it. Should that thread fall behind, the
  // commit that brings the log to kInlineCheckpointPages checkpoints itself,
  // which bounds the log's size. A log that is never wholly copied at the
  // start of a write (writers never pause) starts over only after that.
  static constexpr int kCheckpointPages = 1000;
  static constexpr int kInlineCheckpointPages = 16 * kCheckpointPages;

 private:
  friend class Conn;
  using Link = Conn::Link;
  using Reader = Conn::Reader;
  DB(std::unique_ptr<Link> writer, std::string path);

  Result<Conn> tryAcquire();
  bool heldByThisThread() const;
  // A free read connection (waiting while all are busy), nullopt when
  // there is none to be had (an in-memory database, or opening one failed).
  Result<std::optional<Conn>> acquireReader();
  void releaseReader(Reader* reader);
  void closeAll();

  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
  std::unique_ptr<Link> writer_;
  std::string path_;  // empty: no read connections

  // The log's size after a commit (SQLite's write-ahead log hook).
  static int onCommit(void* db, sqlite3* handle, const char* name, int pages);
  void checkpointLoop();
  void stopCheckpoints();

  std::mutex checkpointMu_;
  std::condition_variable checkpointCv_;
  bool checkpointWanted_ = false;  // guarded by checkpointMu_
  bool checkpointStop_ = false;    // guarded by checkpointMu_
  int checkpointedPages_ = 0;      // the log's size at the last checkpoint; guarded by checkpointMu_
  std::thread checkpointer_;       // started with the first checkpoint

  std::mutex poolMu_;
  std::condition_variable poolCv_;
  std::array<std::unique_ptr<Reader>, kMaxReaders> readers_;
  bool closed_ = false;  // guarded by poolMu_
};

// Time text helpers shared by every table writer.
// Whole seconds: 2025-01-02T03:04:05Z.
std::string FormatTimeSeconds(std::int64_t unix_seconds);
// Fractional seconds with trailing zeros dropped: 2025-01-02T03:04:05.1234Z
// (no fraction at all on a whole second).
std::string FormatTimeNanos(std::int64_t unix_nanos);
std::string NowSeconds();
std::string NowNanos();
// Parses either form (also with a numeric zone offset); nullopt when
// malformed. The fraction is dropped, rounding towards the past.
std::optional<std::int64_t> ParseTimeSeconds(std::string_view text);
// Same, keeping the fraction.
std::optional<std::int64_t> ParseTimeNanos(std::string_view text);

}  // namespace orventa::meta
