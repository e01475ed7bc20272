#include "internal/meta/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>
#include <utility>

#include "internal/common/format.h"

namespace orventa::meta {
namespace {

// Statements cached beyond this count are dropped (all idle ones at once);
// code builds its SQL from constants, so this only trims a runaway set of
// generated statements.
constexpr std::size_t kMaxCachedStatements = 256;

// Pragmas applied to the connection, in this order.
constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=FULL",
    "PRAGMA busy_timeout=5000",
    "PRAGMA foreign_keys=ON",
};

// Pragmas of a read connection: it waits out a checkpoint's moment of
// exclusivity like the writer, and refuses to write.
constexpr const char* kReaderPragmas[] = {
    "PRAGMA busy_timeout=5000",
    "PRAGMA query_only=1",
};

// Pragmas of the checkpointing connection: it flushes the log before
// copying it and the database after, as the write connection's own
// checkpoints do.
constexpr const char* kCheckpointerPragmas[] = {
    "PRAGMA synchronous=FULL",
};

// A statement handed to a read connection would write: it goes to the
// write connection instead.
const Error ErrWrites("sql: statement writes");

// Whether sql starts with SELECT or WITH, the statements a read connection
// may take (whether one writes after all is asked of SQLite once prepared).
bool startsAsRead(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r')) ++i;
  auto word = [&](std::string_view w) {
    if (sql.size() - i < w.size()) return false;
    for (std::size_t k = 0; k < w.size(); ++k) {
      char c = sql[i + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != w[k]) return false;
    }
    return true;
  };
  return word("SELECT") || word("WITH");
}

bool onlySeparators(const char* p) {
  for (; *p != '\0'; ++p) {
    const char c = *p;
    if (c != ';' && c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

Error errorOf(sqlite3* handle) { return Error(sqlite3_errmsg(handle)); }

Status bindAll(sqlite3* handle, sqlite3_stmt* stmt, const std::vector<Value>& args) {
  const int want = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(want) != args.size()) {
    return Fail(Format("sql: expected {} arguments, got {}", want, args.size()));
  }
  for (int i = 0; i < want; ++i) {
    const Value& v = args[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, i + 1, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, i + 1, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      // The arguments outlive the statement's use; bindings are cleared
      // before the statement goes back to the cache.
      rc = sqlite3_bind_text64(stmt, i + 1, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(stmt, i + 1);
    }
    if (rc != SQLITE_OK) return Fail(errorOf(handle));
  }
  return Ok();
}

}  // namespace

bool IsUniqueConstraint(const Error& err) {
  const std::string& m = err.message();
  return m.find("UNIQUE constraint failed") != std::string::npos ||
         m.find("PRIMARY KEY constraint failed") != std::string::npos;
}

// ---- Row ----

std::int64_t Row::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Row::Double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Row::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}
std::optional<std::string> Row::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}
bool Row::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int Row::Columns() const { return sqlite3_column_count(stmt_); }

// ---- Link: one SQLite connection and its statement cache ----

namespace {

// A statement leased for one use.
class Stmt {
 public:
  // A cached statement (in_use points at its cache flag) or a one-off one.
  Stmt(sqlite3_stmt* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}
  Stmt(Stmt&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), in_use_(std::exchange(o.in_use_, nullptr)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() {
    if (stmt_ == nullptr) return;
    if (in_use_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      *in_use_ = false;
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
  bool* in_use_;
};

}  // namespace

struct Conn::Link {
  explicit Link(sqlite3* h) : handle(h) {}
  // A further connection to the database file beside the write connection,
  // with the given pragmas applied in order; null when it cannot be had.
  static std::unique_ptr<Link> OpenBeside(const std::string& path, std::span<const char* const> pragmas);
  ~Link() { close(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void close() {
    if (handle == nullptr) return;
    for (auto& [sql, cached] : cache) sqlite3_finalize(cached.stmt);
    cache.clear();
    sqlite3_close_v2(handle);
    handle = nullptr;
  }

  Error lastError() const { return errorOf(handle); }

  Result<Stmt> prepare(std::string_view sql) {
    if (handle == nullptr) return Fail(ErrClosed);
    const std::string key(sql);
    if (auto it = cache.find(key); it != cache.end()) {
      if (!it->second.in_use) {
        it->second.in_use = true;
        return Stmt(it->second.stmt, &it->second.in_use);
      }
      // The cached one is busy further up this thread's stack (a statement
      // run from inside a row callback): use a one-off copy.
    }

    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(handle, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           &tail) != SQLITE_OK) {
      return Fail(lastError());
    }
    if (stmt == nullptr) return Fail("sql: empty statement");
    if (tail != nullptr && !onlySeparators(tail)) {
      sqlite3_finalize(stmt);
      return Fail("sql: more than one statement; use ExecScript");
    }
    if (cache.contains(key)) return Stmt(stmt, nullptr);

    if (cache.size() >= kMaxCachedStatements) {
      for (auto it = cache.begin(); it != cache.end();) {
        if (it->second.in_use) {
          ++it;
          continue;
        }
        sqlite3_finalize(it->second.stmt);
        it = cache.erase(it);
      }
    }
    auto it = cache.emplace(key, CachedStmt{stmt, true}).first;
    return Stmt(stmt, &it->second.in_use);
  }

  Result<ExecResult> exec(std::string_view sql, const std::vector<Value>& args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = bindAll(handle, stmt->get(), args); !st) return std::unexpected(st.error());
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return Fail(lastError());
    ExecResult res;
    res.last_insert_id = sqlite3_last_insert_rowid(handle);
    res.rows_affected = sqlite3_stmt_readonly(stmt->get()) ? 0 : sqlite3_changes64(handle);
    return res;
  }

  // readOnly: a statement that would write is not run (ErrWrites).
  Status query(std::string_view sql, const std::vector<Value>& args, const std::function<bool(const Row&)>& fn,
               bool readOnly = false) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (readOnly && sqlite3_stmt_readonly(stmt->get()) == 0) return Fail(ErrWrites);
    if (auto st = bindAll(handle, stmt->get(), args); !st) return st;
    const Row row(stmt->get());
    for (;;) {
      const int rc = sqlite3_step(stmt->get());
      if (rc == SQLITE_DONE) return Ok();
      if (rc != SQLITE_ROW) return Fail(lastError());
      if (!fn(row)) return Ok();
    }
  }

  Status execScript(std::string_view script) {
    if (handle == nullptr) return Fail(ErrClosed);
    const std::string text(script);
    char* err = nullptr;
    if (sqlite3_exec(handle, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err != nullptr ? err : sqlite3_errmsg(handle);
      sqlite3_free(err);
      return Fail(std::move(msg));
    }
    return Ok();
  }

  sqlite3* handle;
  struct CachedStmt {
    sqlite3_stmt* stmt;
    bool in_use;  // leased to a running statement
  };
  std::unordered_map<std::string, CachedStmt> cache;
};

// A slot of the read connection pool; its link is opened on first use.
struct Conn::Reader {
  std::unique_ptr<Link> link;
  bool busy = false;  // guarded by the pool's mutex
  std::atomic<std::thread::id> owner{};
};

// ---- Conn ----

Conn::Conn(DB* db, std::unique_lock<std::mutex> lock)
    : db_(db), link_(db->writer_.get()), lock_(std::move(lock)) {
  db_->owner_.store(std::this_thread::get_id());
}

Conn::Conn(DB* db, Reader* reader) : db_(db), link_(reader->link.get()), reader_(reader) {
  reader_->owner.store(std::this_thread::get_id());
}

Conn::Conn(Conn&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      link_(std::exchange(o.link_, nullptr)),
      lock_(std::move(o.lock_)),
      reader_(std::exchange(o.reader_, nullptr)) {}

Conn::~Conn() {
  if (db_ == nullptr) return;
  if (reader_ != nullptr) {
    db_->releaseReader(reader_);
  } else {
    db_->owner_.store(std::thread::id());
  }
}

Result<ExecResult> Conn::Exec(std::string_view sql, const std::vector<Value>& args) { return link_->exec(sql, args); }

Status Conn::Query(std::string_view sql, const std::vector<Value>& args, const std::function<bool(const Row&)>& fn) {
  return link_->query(sql, args, fn);
}

Result<bool> Conn::QueryRow(std::string_view sql, const std::vector<Value>& args,
                            const std::function<void(const Row&)>& fn) {
  bool found = false;
  auto st = link_->query(sql, args, [&](const Row& row) {
    found = true;
    fn(row);
    return false;
  });
  if (!st) return std::unexpected(st.error());
  return found;
}

Status Conn::ExecScript(std::string_view script) { return link_->execScript(script); }

// ---- DB ----

namespace {

// Opens a connection to the file; the message of a failure names the cause.
Result<sqlite3*> openHandle(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    if (raw != nullptr) {
      if (const int sys = sqlite3_system_errno(raw); sys != 0) {
        msg += ": ";
        msg += std::strerror(sys);
      }
    }
    sqlite3_close(raw);
    return Fail(std::move(msg));
  }
  sqlite3_extended_result_codes(raw, 1);
  return raw;
}

}  // namespace

std::unique_ptr<Conn::Link> Conn::Link::OpenBeside(const std::string& path, std::span<const char* const> pragmas) {
  auto raw = openHandle(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!raw) return nullptr;
  auto link = std::make_unique<Link>(*raw);
  for (const char* pragma : pragmas) {
    if (!link->execScript(pragma)) return nullptr;
  }
  return link;
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  auto raw = openHandle(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
  if (!raw) return std::unexpected(raw.error());
  std::unique_ptr<DB> db(new DB(std::make_unique<Link>(*raw), path));
  for (const char* pragma : kPragmas) {
    if (auto st = db->ExecScript(pragma); !st) return std::unexpected(st.error());
  }
  // The first real access to the file; fails for a file that is no database.
  std::string mode;
  if (auto r = db->QueryRow("PRAGMA journal_mode", {}, [&](const Row& row) { mode = row.Text(0); }); !r) {
    return std::unexpected(r.error());
  }
  // Without a write-ahead log (an in-memory database) a second connection
  // would see another database, or block the writer.
  if (mode != "wal") {
    db->path_.clear();
    return db;
  }
  // Replaces SQLite's own checkpoint after each commit past 1000 pages.
  sqlite3_wal_hook(db->writer_->handle, &DB::onCommit, db.get());
  return db;
}

int DB::onCommit(void* arg, sqlite3* handle, const char* name, int pages) {
  auto* db = static_cast<DB*>(arg);
  if (pages >= kInlineCheckpointPages) {
    // A failure or a busy checkpoint thread leaves the log as it is; the
    // next commit tries again.
    (void)sqlite3_wal_checkpoint_v2(handle, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  if (pages < kCheckpointPages) return SQLITE_OK;
  {
    std::lock_guard lock(db->checkpointMu_);
    if (db->checkpointStop_ || db->checkpointWanted_) return SQLITE_OK;
    // Once per kCheckpointPages the log grows: a checkpoint after every
    // commit would flush the database file as often as the log. A log
    // started over (shorter than at the last checkpoint) counts from zero.
    const int copied = db->checkpointedPages_;
    if (pages >= copied && pages < copied + kCheckpointPages) return SQLITE_OK;
    db->checkpointWanted_ = true;
    if (!db->checkpointer_.joinable()) db->checkpointer_ = std::thread([db] { db->checkpointLoop(); });
  }
  db->checkpointCv_.notify_one();
  return SQLITE_OK;
}

void DB::checkpointLoop() {
  std::unique_ptr<Link> link;
  std::unique_lock lock(checkpointMu_);
  for (;;) {
    checkpointCv_.wait(lock, [&] { return checkpointStop_ || checkpointWanted_; });
    if (checkpointStop_) break;
    lock.unlock();
    if (!link) link = Link::OpenBeside(path_, kCheckpointerPragmas);
    // Copies what no reader still needs; once all of the log is copied,
    // the next transaction starts it over from its beginning. Failures
    // (the file is busy, say) leave the log to a later commit's call.
    int logPages = 0;
    if (link) {
      (void)sqlite3_wal_checkpoint_v2(link->handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, nullptr);
    }
    lock.lock();
    checkpointedPages_ = logPages;
    checkpointWanted_ = false;
  }
  lock.unlock();
  // Closed before the write connection, which stays the last one and so
  // checkpoints and removes the log when it closes.
  link.reset();
}

void DB::stopCheckpoints() {
  {
    std::lock_guard lock(checkpointMu_);
    checkpointStop_ = true;
  }
  checkpointCv_.notify_all();
  if (checkpointer_.joinable()) checkpointer_.join();
}

DB::DB(std::unique_ptr<Link> writer, std::string path) : writer_(std::move(writer)), path_(std::move(path)) {
  for (auto& r : readers_) r = std::make_unique<Reader>();
}

DB::~DB() { closeAll(); }

void DB::Close() {
  if (heldByThisThread()) throw std::logic_error("meta: Close while holding a connection");
  closeAll();
}

void DB::closeAll() {
  stopCheckpoints();
  {
    std::unique_lock lock(poolMu_);
    closed_ = true;
    poolCv_.wait(lock, [&] {
      return std::none_of(readers_.begin(), readers_.end(), [](const auto& r) { return r->busy; });
    });
    for (auto& r : readers_) r->link.reset();
  }
  std::lock_guard lock(mu_);
  writer_->close();
}

bool DB::heldByThisThread() const {
  const std::thread::id me = std::this_thread::get_id();
  if (owner_.load() == me) return true;
  return std::any_of(readers_.begin(), readers_.end(), [&](const auto& r) { return r->owner.load() == me; });
}

Result<Conn> DB::tryAcquire() {
  if (heldByThisThread()) return Fail(ErrConnHeld);
  return Conn(this, std::unique_lock(mu_));
}

Conn DB::Acquire() {
  if (heldByThisThread()) throw std::logic_error("meta: Acquire while this thread holds a connection");
  return Conn(this, std::unique_lock(mu_));
}

Result<std::optional<Conn>> DB::acquireReader() {
  if (path_.empty()) return std::optional<Conn>();
  std::unique_lock lock(poolMu_);
  for (;;) {
    if (closed_) return Fail(ErrClosed);
    Reader* unopened = nullptr;
    for (auto& r : readers_) {
      if (r->busy) continue;
      if (r->link) {
        r->busy = true;
        return std::optional<Conn>(Conn(this, r.get()));
      }
      if (unopened == nullptr) unopened = r.get();
    }
    if (unopened != nullptr) {
      // Opened outside the pool's lock; the slot is taken meanwhile.
      unopened->busy = true;
      lock.unlock();
      std::unique_ptr<Link> link = Link::OpenBeside(path_, kReaderPragmas);
      lock.lock();
      if (!link) {
        // The write connection serves instead; a later read tries again.
        unopened->busy = false;
        poolCv_.notify_all();
        return std::optional<Conn>();
      }
      unopened->link = std::move(link);
      return std::optional<Conn>(Conn(this, unopened));
    }
    poolCv_.wait(lock);
  }
}

void DB::releaseReader(Reader* reader) {
  reader->owner.store(std::thread::id());
  {
    std::lock_guard lock(poolMu_);
    reader->busy = false;
  }
  poolCv_.notify_all();
}

Result<ExecResult> DB::Exec(std::string_view sql, const std::vector<Value>& args) {
  auto conn = tryAcquire();
  if (!conn) return std::unexpected(conn.error());
  return conn->Exec(sql, args);
}

Status DB::Query(std::string_view sql, const std::vector<Value>& args, const std::function<bool(const Row&)>& fn) {
  if (heldByThisThread()) return Fail(ErrConnHeld);
  if (startsAsRead(sql)) {
    auto reader = acquireReader();
    if (!reader) return std::unexpected(reader.error());
    if (*reader) {
      Status st = (*reader)->link_->query(sql, args, fn, /*readOnly=*/true);
      if (st || !st.error().Is(ErrWrites)) return st;
    }
    // The read connection goes back before the write connection is taken.
  }
  auto conn = tryAcquire();
  if (!conn) return std::unexpected(conn.error());
  return conn->Query(sql, args, fn);
}

Result<bool> DB::QueryRow(std::string_view sql, const std::vector<Value>& args,
                          const std::function<void(const Row&)>& fn) {
  bool found = false;
  auto st = Query(sql, args, [&](const Row& row) {
    found = true;
    fn(row);
    return false;
  });
  if (!st) return std::unexpected(st.error());
  return found;
}

Status DB::ExecScript(std::string_view script) {
  auto conn = tryAcquire();
  if (!conn) return std::unexpected(conn.error());
  return conn->ExecScript(script);
}

namespace {

// Ends the connection's open transaction by rolling it back unless disarmed
// (after a commit), also when the code inside throws.
struct RollbackGuard {
  sqlite3* handle;
  bool armed = true;
  ~RollbackGuard() {
    if (armed && handle != nullptr && sqlite3_get_autocommit(handle) == 0) {
      sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
};

}  // namespace

Status DB::Transaction(const std::function<Status(Conn&)>& fn) {
  auto conn = tryAcquire();
  if (!conn) return std::unexpected(conn.error());
  if (auto r = conn->Exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  RollbackGuard guard{writer_->handle};
  if (Status st = fn(*conn); !st) return st;
  if (auto r = conn->Exec("COMMIT"); !r) return std::unexpected(r.error());
  guard.armed = false;
  return Ok();
}

Status DB::Snapshot(const std::function<Status(Conn&)>& fn) {
  if (heldByThisThread()) return Fail(ErrConnHeld);
  auto reader = acquireReader();
  if (!reader) return std::unexpected(reader.error());
  std::optional<Conn> conn = std::move(*reader);
  if (!conn) {
    // No read connection to be had: the write connection serves, held
    // for the whole read as before.
    auto writer = tryAcquire();
    if (!writer) return std::unexpected(writer.error());
    conn.emplace(std::move(*writer));
  }
  // A deferred transaction: its first statement fixes the state every
  // later one sees; it ends whatever fn does (a read has nothing to undo).
  if (auto r = conn->Exec("BEGIN"); !r) return std::unexpected(r.error());
  RollbackGuard guard{conn->link_->handle};
  return fn(*conn);
}

}  // namespace orventa::meta
