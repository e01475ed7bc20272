// The metadata database: one SQLite connection shared by every thread.
// All statements run one after the other; a Conn (or a transaction) holds the
// connection from its start to its end. Prepared statements are cached by
// their SQL text and reused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orventa::meta {

// A bound parameter or a column value.
struct Null {};
using Value = std::variant<Null, std::int64_t, double, std::string>;

// Converts common argument types into Values.
inline Value Arg(std::int64_t v) { return v; }
inline Value Arg(int v) { return static_cast<std::int64_t>(v); }
inline Value Arg(unsigned v) { return static_cast<std::int64_t>(v); }
inline Value Arg(long long v) { return static_cast<std::int64_t>(v); }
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
  bool IsNull(int col) const;
  int Columns() const;

 private:
  sqlite3_stmt* stmt_;
};

struct ExecResult {
  std::int64_t last_insert_id = 0;
  std::int64_t rows_affected = 0;
};

// Exclusive use of the connection while alive.
class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Conn(Conn&&) noexcept;
  ~Conn();

  // Runs one statement with parameters ?1..?n.
  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {});
  // Runs a statement and calls fn for each row; fn may stop early by returning false.
  Status Query(std::string_view sql, const std::vector<Value>& args,
               const std::function<bool(const Row&)>& fn);
  // Runs a statement and calls fn for the first row only; returns whether there was one.
  Result<bool> QueryRow(std::string_view sql, const std::vector<Value>& args,
                        const std::function<void(const Row&)>& fn);
  // Runs a multi-statement script without parameters.
  Status ExecScript(std::string_view script);

 private:
  friend class DB;
  Conn(class DB* db, std::unique_lock<std::mutex> lock);
  DB* db_;
  std::unique_lock<std::mutex> lock_;
};

class DB {
 public:
  // Opens (and creates) the file, applies WAL, synchronous FULL, busy
  // timeout 5000 ms and foreign keys, in that order, and pings it.
  static Result<std::unique_ptr<DB>> Open(const std::string& path);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits for the connection and holds it.
  Conn Acquire();

  // Shorthands that hold the connection for one statement.
  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {});
  Status Query(std::string_view sql, const std::vector<Value>& args,
               const std::function<bool(const Row&)>& fn);
  Result<bool> QueryRow(std::string_view sql, const std::vector<Value>& args,
                        const std::function<void(const Row&)>& fn);

  // Runs fn inside BEGIN IMMEDIATE ... COMMIT on the held connection; rolls
  // back when fn fails (its error is returned) or commit fails.
  Status Transaction(const std::function<Status(Conn&)>& fn);

  // Closes the connection; later use fails.
  void Close();

 private:
  friend class Conn;
  explicit DB(sqlite3* handle);
  Result<sqlite3_stmt*> Prepare(std::string_view sql);  // cached; caller holds mu_
  Error LastError() const;

  std::mutex mu_;
  sqlite3* handle_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// Time text helpers shared by every table writer.
// Whole seconds: 2025-01-02T03:04:05Z.
std::string FormatTimeSeconds(std::int64_t unix_seconds);
// Fractional seconds with trailing zeros dropped: 2025-01-02T03:04:05.1234Z.
std::string FormatTimeNanos(std::int64_t unix_nanos);
std::string NowSeconds();
std::string NowNanos();
// Parses either form; nullopt when malformed.
std::optional<std::int64_t> ParseTimeSeconds(std::string_view text);

}  // namespace orventa::meta
