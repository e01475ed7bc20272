/*
 * Exercises the SQLite-backed DB wrapper with gtest: opening and its connection settings, Exec,
 * ExecScript, Query and QueryRow results and errors, argument binding, held connections,
 * transactions, snapshots, concurrent threads and background log checkpointing. Most tests use the
 * DBTest fixture, which opens a new database in a temporary directory and creates table t with an
 * autoincrement id, a unique name and integer and real columns. The DBOpen and DBFile tests open
 * their own files. MustOpen, MustExec, MustInt and MustText come from the shared test utilities
 * and handle steps where an error is not what the test is checking.
 */
#include "internal/meta/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/meta/testutil_test.h"

namespace orventa::meta {
namespace {

using testing::MustExec;
using testing::MustInt;
using testing::MustOpen;
using testing::MustText;
using testing::TempDir;

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.file("test.db"));
    ASSERT_NE(db_, nullptr);
    // The UNIQUE name is what later tests use to cause a constraint failure, and AUTOINCREMENT
    // makes ids start at 1 and count up, which ExecReportsIdsAndCounts checks.
    MustExec(*db_, "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE, n INTEGER, x REAL)");
  }
  // Declared before db_, so the directory is built first and destroyed only after the handle in
  // db_ has been destroyed.
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST(DBOpen, CreatesFileAndAppliesSettings) {
  TempDir dir;
  const std::string path = dir.file("new.db");
  auto db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(MustText(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(MustInt(*db, "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(MustInt(*db, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(MustInt(*db, "PRAGMA foreign_keys"), 1);
}

TEST(DBOpen, Failures) {
  TempDir dir;
  // A path whose parent directories do not exist fails instead of being created, and the error
  // text is SQLite's own.
  auto missing_parent = DB::Open(dir.file("no/such/dir/x.db"));
  ASSERT_FALSE(missing_parent.has_value());
  EXPECT_NE(missing_parent.error().message().find("unable to open database file"), std::string::npos)
      << missing_parent.error().message();

  const std::string garbage = dir.file("garbage.db");
  {
    std::ofstream out(garbage);
    // 4096 bytes of text with no database header, so Open itself must report the file as not a
    // database rather than leaving that to the first query.
    out << std::string(4096, 'z');
  }
  auto not_db = DB::Open(garbage);
  ASSERT_FALSE(not_db.has_value());
  EXPECT_NE(not_db.error().message().find("file is not a database"), std::string::npos)
      << not_db.error().message();
}

TEST_F(DBTest, ExecReportsIdsAndCounts) {
  // Numbered ?N placeholders and bare ? are both bound from the argument list in order, and Arg
  // accepts C strings and int as well as std::string and int64_t.
  auto a = db_->Exec("INSERT INTO t (name, n) VALUES (?1, ?2)", {Arg("a"), Arg(1)});
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->last_insert_id, 1);
  EXPECT_EQ(a->rows_affected, 1);
  auto b = db_->Exec("INSERT INTO t (name, n) VALUES (?, ?)", {Arg(std::string("b")), Arg(std::int64_t{2})});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->last_insert_id, 2);

  // rows_affected counts the rows this statement changed: both rows match here, and a WHERE that
  // matches nothing gives 0.
  auto upd = db_->Exec("UPDATE t SET n = n + 10", {});
  ASSERT_TRUE(upd.has_value());
  EXPECT_EQ(upd->rows_affected, 2);
  auto none = db_->Exec("UPDATE t SET n = 0 WHERE name = ?1", {Arg("zzz")});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->rows_affected, 0);
  // A read through Exec changes nothing, whatever the previous statement did.
  auto sel = db_->Exec("SELECT * FROM t", {});
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(sel->rows_affected, 0);
}

TEST_F(DBTest, ErrorsCarrySQLiteMessages) {
  MustExec(*db_, "INSERT INTO t (name) VALUES ('dup')");
  auto dup = db_->Exec("INSERT INTO t (name) VALUES (?1)", {Arg("dup")});
  ASSERT_FALSE(dup.has_value());
  // SQLite's message passes through unchanged, and IsUniqueConstraint tells this failure apart
  // from other errors such as the missing table below.
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.name");
  EXPECT_TRUE(IsUniqueConstraint(dup.error()));

  auto syntax = db_->Exec("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().message(), "no such table: nowhere");
  EXPECT_FALSE(IsUniqueConstraint(syntax.error()));

  // The fixture's table already has column n, so adding it again fails.
  auto alter_twice = db_->Exec("ALTER TABLE t ADD COLUMN n INTEGER");
  ASSERT_FALSE(alter_twice.has_value());
  EXPECT_EQ(alter_twice.error().message(), "duplicate column name: n");

  // The failed statements leave the connection usable.
  EXPECT_EQ(MustInt(*db_, "SELECT COUNT(*) FROM t"), 1);
}

TEST_F(DBTest, ArgumentCountMustMatch) {
  struct Case {
    const char* sql;
    std::vector<Value> args;
    const char* want;
  };
  // Each case has a different number of arguments than the SQL has placeholders, with too few, too
  // many, and arguments for a statement with none. The error names the expected count first.
  const Case cases[] = {
      {"INSERT INTO t (name, n) VALUES (?1, ?2)", {Arg("x")}, "sql: expected 2 arguments, got 1"},
      {"SELECT ?1", {Arg(1), Arg(2)}, "sql: expected 1 arguments, got 2"},
      {"SELECT 1", {Arg(1)}, "sql: expected 0 arguments, got 1"},
  };
  for (const auto& c : cases) {
    auto r = db_->Exec(c.sql, c.args);
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // None of the failing inserts ran, so the table is still empty.
  EXPECT_EQ(MustInt(*db_, "SELECT COUNT(*) FROM t"), 0);
}

TEST_F(DBTest, ExecRunsOneStatementScriptRunsMany) {
  // Exec refuses SQL that contains a second statement and runs neither part, so the count below
  // stays 0.
  auto two = db_->Exec("INSERT INTO t (name) VALUES ('a'); INSERT INTO t (name) VALUES ('b')");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(MustInt(*db_, "SELECT COUNT(*) FROM t"), 0);

  // A trailing semicolon followed by whitespace does not count as a second statement.
  auto trailing = db_->Exec("INSERT INTO t (name) VALUES ('a');  \n");
  EXPECT_TRUE(trailing.has_value());

  // After the 'a' inserted above, the script adds 'b' and 'c', for a count of 3.
  auto script = db_->ExecScript("INSERT INTO t (name) VALUES ('b'); INSERT INTO t (name) VALUES ('c');");
  ASSERT_TRUE(script.has_value()) << script.error().message();
  EXPECT_EQ(MustInt(*db_, "SELECT COUNT(*) FROM t"), 3);

  // The second insert repeats 'a', and ExecScript returns that statement's error.
  auto bad = db_->ExecScript("INSERT INTO t (name) VALUES ('d'); INSERT INTO t (name) VALUES ('a');");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "UNIQUE constraint failed: t.name");
}

TEST_F(DBTest, QueryReadsValuesAndStopsEarly) {
  // Row two binds SQL NULL twice, through Null{} and through an empty optional. Row three holds 8
  // bytes of text with an embedded zero byte, plus 2^40, which does not fit in 32 bits.
  MustExec(*db_, "INSERT INTO t (name, n, x) VALUES (?1, ?2, ?3)", {Arg("one"), Arg(1), Arg(1.5)});
  MustExec(*db_, "INSERT INTO t (name, n, x) VALUES (?1, ?2, ?3)", {Arg(Null{}), Arg(std::optional<int>()), Arg(0.0)});
  MustExec(*db_, "INSERT INTO t (name, n, x) VALUES (?1, ?2, ?3)",
           {Arg(std::string("nul\0byte", 8)), Arg(std::int64_t{1} << 40), Arg(-2.25)});

  std::vector<std::string> names;
  std::vector<bool> null_names;
  std::vector<std::optional<std::string>> opt;
  std::vector<std::int64_t> ns;
  std::vector<double> xs;
  auto st = db_->Query("SELECT name, n, x FROM t ORDER BY id", {}, [&](const Row& row) {
    EXPECT_EQ(row.Columns(), 3);
    // For the NULL name, Text gives "" and Int64 gives 0, so IsNull or OptText is how a caller
    // tells NULL apart from empty text or zero.
    names.push_back(row.Text(0));
    null_names.push_back(row.IsNull(0));
    opt.push_back(row.OptText(0));
    ns.push_back(row.Int64(1));
    xs.push_back(row.Double(2));
    return true;
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(names, (std::vector<std::string>{"one", "", std::string("nul\0byte", 8)}));
  EXPECT_EQ(null_names, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(opt[1], std::nullopt);
  EXPECT_EQ(opt[0], "one");
  EXPECT_EQ(ns, (std::vector<std::int64_t>{1, 0, std::int64_t{1} << 40}));
  EXPECT_EQ(xs, (std::vector<double>{1.5, 0.0, -2.25}));

  int seen = 0;
  // Returning false stops the scan. The callback returns true at seen=1 and false at seen=2, so
  // three rows yield two calls, and Query still succeeds.
  ASSERT_TRUE(db_->Query("SELECT id FROM t", {}, [&](const Row&) { return ++seen < 2; }).has_value());
  EXPECT_EQ(seen, 2);
  // The statement stopped early is reset and can run again from the start.
  seen = 0;
  ASSERT_TRUE(db_->Query("SELECT id FROM t", {}, [&](const Row&) { return ++seen > 0; }).has_value());
  EXPECT_EQ(seen, 3);
}

TEST_F(DBTest, QueryRowFoundAndNotFound) {
  MustExec(*db_, "INSERT INTO t (name, n) VALUES ('a', 7)");
  std::int64_t n = 0;
  // QueryRow gives true and calls the callback once when a row exists, and false without calling
  // it when none does. An SQL error comes back as an error, not as false.
  auto found = db_->QueryRow("SELECT n FROM t WHERE name = ?1", {Arg("a")}, [&](const Row& r) { n = r.Int64(0); });
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(*found);
  EXPECT_EQ(n, 7);
  bool called = false;
  auto missing = db_->QueryRow("SELECT n FROM t WHERE name = ?1", {Arg("b")}, [&](const Row&) { called = true; });
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(called);
  auto bad = db_->QueryRow("SELECT nope FROM t", {}, [&](const Row&) {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "no such column: nope");
}

TEST_F(DBTest, StatementsInsideRowCallbackUseTheHeldConn) {
  for (int i = 0; i < 3; ++i) MustExec(*db_, "INSERT INTO t (name, n) VALUES (?1, ?2)", {Arg(std::to_string(i)), Arg(i)});
  // Acquire gives this thread a connection of its own. Statements issued on conn inside its own
  // callback reuse that connection, while the DB shorthands on the same thread are refused.
  Conn conn = db_->Acquire();
  std::int64_t sum = 0;
  auto st = conn.Query("SELECT n FROM t ORDER BY n", {}, [&](const Row& outer) {
    // The same SQL while the outer statement is still open.
    auto inner = conn.Query("SELECT n FROM t ORDER BY n", {}, [&](const Row& r) {
      // Each of the 3 outer rows sees all 3 inner rows, so the outer part adds (0+10+20) three
      // times and the inner part adds (0+1+2) three times: 90 + 9 = 99.
      sum += outer.Int64(0) * 10 + r.Int64(0);
      return true;
    });
    EXPECT_TRUE(inner.has_value());
    // The shorthand would wait for this very thread: refused instead.
    auto shorthand = db_->Exec("UPDATE t SET n = n");
    EXPECT_FALSE(shorthand.has_value());
    if (!shorthand) {
      EXPECT_TRUE(shorthand.error().Is(ErrConnHeld));
    }
    return true;
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(sum, (0 + 10 + 20) * 3 + (0 + 1 + 2) * 3);
  // While conn is still held, a second Acquire on the same thread throws logic_error instead of
  // returning an error.
  EXPECT_THROW((void)db_->Acquire(), std::logic_error);
}

TEST_F(DBTest, TransactionCommitsAndRollsBack) {
  // A callback that returns Ok commits its writes.
  auto ok = db_->Transaction([](Conn& c) -> Status {
    if (auto r = c.Exec("INSERT INTO t (name) VALUES ('kept')"); !r) return std::unexpected(r.error());
    return Ok();
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().message();

  const Error myErr("changed my mind");
  // Fail(myErr) rolls back the insert, and the returned error still matches myErr through Is.
  auto failed = db_->Transaction([&](Conn& c) -> Status {
    if (auto r = c.Exec("INSERT INTO t (name) VALUES ('dropped')"); !r) return std::unexpected(r.error());
    return Fail(myErr);
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(myErr));

  // 'kept' already exists, so the second insert fails on the unique name, which also rolls back
  // the first insert of this transaction.
  auto sql_err = db_->Transaction([](Conn& c) -> Status {
    if (auto r = c.Exec("INSERT INTO t (name) VALUES ('also dropped')"); !r) return std::unexpected(r.error());
    if (auto r = c.Exec("INSERT INTO t (name) VALUES ('kept')"); !r) return std::unexpected(r.error());
    return Ok();
  });
  ASSERT_FALSE(sql_err.has_value());
  EXPECT_EQ(sql_err.error().message(), "UNIQUE constraint failed: t.name");

  // An exception from the callback propagates out of Transaction, and its insert does not survive,
  // as the name list below shows.
  EXPECT_THROW((void)db_->Transaction([](Conn& c) -> Status {
                 (void)c.Exec("INSERT INTO t (name) VALUES ('thrown away')");
                 throw std::runtime_error("bug");
               }),
               std::runtime_error);

  // Inside a transaction, the db_->Exec shorthand is refused with ErrConnHeld instead of waiting
  // for the connection this same thread holds.
  auto nested = db_->Transaction([&](Conn&) -> Status {
    auto r = db_->Exec("INSERT INTO t (name) VALUES ('shorthand')");
    if (!r) return std::unexpected(r.error());
    return Ok();
  });
  ASSERT_FALSE(nested.has_value());
  EXPECT_TRUE(nested.error().Is(ErrConnHeld));

  std::vector<std::string> names;
  ASSERT_TRUE(db_->Query("SELECT name FROM t ORDER BY id", {}, [&](const Row& r) {
                   names.push_back(r.Text(0));
                   return true;
                 }).has_value());
  // Only the first transaction's row remains, because every failed or thrown transaction left
  // nothing behind.
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
  // After all that the connection is free and out of any transaction.
  EXPECT_TRUE(db_->Transaction([](Conn&) { return Ok(); }).has_value());
}

TEST_F(DBTest, ManyDistinctStatements) {
  // More distinct statements than the cache keeps.
  for (int i = 0; i < 600; ++i) {
    EXPECT_EQ(MustInt(*db_, "SELECT " + std::to_string(i)), i);
  }
  // Cached statements still run correctly after evictions.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(MustInt(*db_, "SELECT ?1 + 1", {Arg(i)}), i + 1);
}

TEST_F(DBTest, ClosedHandleFails) {
  // After Close, each entry point tried here returns ErrClosed.
  db_->Close();
  auto r = db_->Exec("SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrClosed));
  auto s = db_->ExecScript("SELECT 1");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrClosed));
  auto q = db_->QueryRow("SELECT 1", {}, [](const Row&) {});
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(q.error().Is(ErrClosed));
  db_->Close();  // a second close is harmless
}

TEST_F(DBTest, ConcurrentStatementsAndTransactions) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  // Each transaction reads, yields and writes back this counter incremented by one. A lost update
  // would leave it below kThreads × kRounds = 240.
  MustExec(*db_, "INSERT INTO t (name, n) VALUES ('counter', 0)");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // A read-modify-write that only stays correct inside a transaction.
        auto st = db_->Transaction([&](Conn& c) -> Status {
          std::int64_t n = 0;
          auto got = c.QueryRow("SELECT n FROM t WHERE name = 'counter'", {}, [&](const Row& r) { n = r.Int64(0); });
          if (!got) return std::unexpected(got.error());
          std::this_thread::yield();
          if (auto r = c.Exec("UPDATE t SET n = ?1 WHERE name = 'counter'", {Arg(n + 1)}); !r) {
            return std::unexpected(r.error());
          }
          return Ok();
        });
        if (!st) ++failures;
        // Each thread also inserts one row per round, tagged n = t and given a name unique to that
        // thread and round.
        auto ins = db_->Exec("INSERT INTO t (name, n) VALUES (?1, ?2)",
                             {Arg("t" + std::to_string(t) + "-" + std::to_string(i)), Arg(t)});
        if (!ins) ++failures;
        int rows = 0;
        // After round i, thread t has inserted i+1 rows with n = t, so seeing fewer means a read
        // missed a committed write. The counter row can also match n = t, which is why only fewer
        // rows count as a failure.
        auto q = db_->Query("SELECT id FROM t WHERE n = ?1", {Arg(t)}, [&](const Row&) { return ++rows > 0; });
        if (!q || rows < i + 1) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The final count is 1 counter row plus 6 × 40 inserted rows, 241 in all.
  EXPECT_EQ(MustInt(*db_, "SELECT n FROM t WHERE name = 'counter'"), kThreads * kRounds);
  EXPECT_EQ(MustInt(*db_, "SELECT COUNT(*) FROM t"), 1 + kThreads * kRounds);
}

TEST_F(DBTest, TransactionsNeverInterleave) {
  MustExec(*db_, "CREATE TABLE steps (id INTEGER PRIMARY KEY AUTOINCREMENT, tx INTEGER, step INTEGER)");
  constexpr int kThreads = 4;
  constexpr int kTx = 25;
  constexpr int kSteps = 4;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTx; ++i) {
        const int tx = t * kTx + i;
        auto st = db_->Transaction([&](Conn& c) -> Status {
          // inside counts the callbacks running right now, so a nonzero value on entry means two
          // transactions overlapped.
          if (inside.fetch_add(1) != 0) overlap = true;
          for (int s = 0; s < kSteps; ++s) {
            if (auto r = c.Exec("INSERT INTO steps (tx, step) VALUES (?1, ?2)", {Arg(tx), Arg(s)}); !r) {
              // Decremented on the error path too, so that a failed insert does not leave inside
              // raised and make later transactions look like overlaps.
              inside.fetch_sub(1);
              return std::unexpected(r.error());
            }
            std::this_thread::yield();
          }
          inside.fetch_sub(1);
          return Ok();
        });
        EXPECT_TRUE(st.has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap.load());
  // In insertion order the steps of each transaction form one unbroken run.
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;
  ASSERT_TRUE(db_->Query("SELECT tx, step FROM steps ORDER BY id", {}, [&](const Row& r) {
                   rows.emplace_back(r.Int64(0), r.Int64(1));
                   return true;
                 }).has_value());
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kThreads * kTx * kSteps));
  // 4 threads × 25 transactions × 4 steps = 400 rows. Each block of 4 consecutive rows by id must
  // share one tx and hold steps 0, 1, 2, 3 in order.
  for (std::size_t i = 0; i < rows.size(); i += kSteps) {
    for (int s = 0; s < kSteps; ++s) {
      EXPECT_EQ(rows[i + s].first, rows[i].first) << "row " << i + s;
      EXPECT_EQ(rows[i + s].second, s) << "row " << i + s;
    }
  }
}

TEST_F(DBTest, ReadsDoNotWaitForATransactionAndSeeItOnceCommitted) {
  MustExec(*db_, "INSERT INTO t (name, n) VALUES ('before', 1)");
  std::mutex mu;
  std::condition_variable cv;
  int stage = 0;  // 1: the row is written, not committed; 2: may commit
  // waitFor and advance form a one-way stage gate between the writer thread and the test thread;
  // stage only ever grows.
  auto waitFor = [&](int s) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stage >= s; });
  };
  auto advance = [&](int s) {
    {
      std::lock_guard lock(mu);
      stage = s;
    }
    cv.notify_all();
  };
  std::thread writer([&] {
    auto st = db_->Transaction([&](Conn& c) -> Status {
      if (auto r = c.Exec("INSERT INTO t (name, n) VALUES ('during', 2)"); !r) return std::unexpected(r.error());
      // Signals that the uncommitted row exists, then keeps the transaction open until the test
      // thread has finished its reads.
      advance(1);
      waitFor(2);
      return Ok();
    });
    EXPECT_TRUE(st.has_value()) << st.error().message();
  });
  waitFor(1);
  // The write connection is held: the reads go past it, and see only what
  // was committed.
  EXPECT_EQ(MustInt(*db_, "SELECT count(*) FROM t"), 1);
  // Leading spaces, lowercase, and a WITH prefix must still be treated as reads. If they waited on
  // the write connection, they would wait on a transaction that itself waits for stage 2.
  EXPECT_EQ(MustInt(*db_, "  select n FROM t WHERE name = 'before'"), 1);
  EXPECT_EQ(MustInt(*db_, "WITH c AS (SELECT count(*) AS k FROM t) SELECT k FROM c"), 1);
  advance(2);
  writer.join();
  // Once the writer commits, its row is visible, so the count is 2.
  EXPECT_EQ(MustInt(*db_, "SELECT count(*) FROM t"), 2);
  // A write committed by a shorthand is there for the very next read.
  for (int i = 0; i < 20; ++i) {
    MustExec(*db_, "UPDATE t SET n = ?1 WHERE name = 'during'", {Arg(100 + i)});
    EXPECT_EQ(MustInt(*db_, "SELECT n FROM t WHERE name = 'during'"), 100 + i);
  }
}

TEST_F(DBTest, StatementsThatWriteGoToTheWriteConnection) {
  // Statements a read connection must not take, through the read shorthands.
  const std::vector<std::string> writes = {
      "WITH v(x) AS (SELECT 'cte') INSERT INTO t (name) SELECT x FROM v RETURNING id",
      "INSERT INTO t (name) VALUES ('returning') RETURNING id",
      "UPDATE t SET n = 5 WHERE name = 'cte' RETURNING n",
  };
  for (const std::string& sql : writes) {
    // Each statement goes through the read shorthand QueryRow but writes. It must succeed and
    // yield its RETURNING row, so it cannot have run on a read-only connection.
    auto r = db_->QueryRow(sql, {}, [](const Row&) {});
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
    EXPECT_TRUE(*r) << sql;
  }
  // The CTE insert adds 'cte', the plain insert adds 'returning', and the update sets 'cte' to 5.
  EXPECT_EQ(MustInt(*db_, "SELECT count(*) FROM t WHERE name IN ('cte', 'returning')"), 2);
  EXPECT_EQ(MustInt(*db_, "SELECT n FROM t WHERE name = 'cte'"), 5);
}

TEST_F(DBTest, ShorthandsInsideAReadCallbackAreRefused) {
  MustExec(*db_, "INSERT INTO t (name, n) VALUES ('a', 1)");
  auto st = db_->Query("SELECT n FROM t", {}, [&](const Row&) {
    // While Query holds this thread's connection, each shorthand is refused instead of waiting,
    // whether it is a read, a write or a transaction.
    auto read = db_->QueryRow("SELECT 1", {}, [](const Row&) {});
    EXPECT_FALSE(read.has_value());
    if (!read) {
      EXPECT_TRUE(read.error().Is(ErrConnHeld));
    }
    auto write = db_->Exec("UPDATE t SET n = n");
    EXPECT_FALSE(write.has_value());
    if (!write) {
      EXPECT_TRUE(write.error().Is(ErrConnHeld));
    }
    auto tx = db_->Transaction([](Conn&) { return Ok(); });
    EXPECT_FALSE(tx.has_value());
    return true;
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
}

TEST_F(DBTest, SnapshotSeesOneStateWhileWritersCommit) {
  MustExec(*db_, "INSERT INTO t (name, n) VALUES ('a', 1)");
  std::vector<std::int64_t> seen;
  auto st = db_->Snapshot([&](Conn& c) -> Status {
    // The first count is 1, from the row inserted above.
    seen.push_back(MustInt(c, "SELECT count(*) FROM t"));
    // A writer on another thread is not held up by the open snapshot...
    std::thread writer([&] {
      auto tx = db_->Transaction([](Conn& w) -> Status {
        if (auto r = w.Exec("INSERT INTO t (name, n) VALUES ('b', 2)"); !r) return std::unexpected(r.error());
        return Ok();
      });
      EXPECT_TRUE(tx.has_value()) << tx.error().message();
    });
    writer.join();
    // ...and its commit is not seen by the rest of the snapshot.
    seen.push_back(MustInt(c, "SELECT count(*) FROM t"));
    // A snapshot only reads.
    EXPECT_FALSE(c.Exec("DELETE FROM t").has_value());
    return Ok();
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Both reads inside the snapshot saw 1 row even though the writer committed between them.
  // Outside the snapshot, the count is 2.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(MustInt(*db_, "SELECT count(*) FROM t"), 2);
  // The snapshot ended: the next one sees the new state, and its failure
  // passes through.
  auto failed = db_->Snapshot([&](Conn& c) -> Status {
    EXPECT_EQ(MustInt(c, "SELECT count(*) FROM t"), 2);
    // The snapshot's own Fail status is what Snapshot returns.
    return Fail("stop");
  });
  EXPECT_FALSE(failed.has_value());
}

TEST_F(DBTest, ReadConnectionsAreBounded) {
  MustExec(*db_, "INSERT INTO t (name, n) VALUES ('a', 1)");
  // Three times as many threads as the read limit, so Query calls have to wait for a read
  // connection.
  constexpr int kThreads = 3 * static_cast<int>(DB::kMaxReaders);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto st = db_->Query("SELECT n FROM t", {}, [&](const Row&) {
          // most keeps the highest number of callbacks seen running at once. On failure,
          // compare_exchange_weak reloads seen, so the loop retries until most holds now or
          // something larger.
          const int now = inside.fetch_add(1) + 1;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // The 2 ms sleep keeps callbacks overlapping, so the read limit is actually reached.
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          inside.fetch_sub(1);
          return true;
        });
        if (!st) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Concurrent reads never exceed kMaxReaders, and at least two ran together, so reads do run in
  // parallel.
  EXPECT_LE(most.load(), static_cast<int>(DB::kMaxReaders));
  EXPECT_GE(most.load(), 2);
}

TEST(DBFile, WritesAreVisibleToASecondHandle) {
  TempDir dir;
  const std::string path = dir.file("shared.db");
  auto a = MustOpen(path);
  ASSERT_NE(a, nullptr);
  MustExec(*a, "CREATE TABLE k (v TEXT)");
  MustExec(*a, "INSERT INTO k VALUES ('x')");
  // A second handle on the same file sees the rows the first one committed, while the first is
  // still open.
  auto b = MustOpen(path);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(MustText(*b, "SELECT v FROM k"), "x");
}

// The log is copied into the database by a thread of its own, with no
// checkpoint asked for: a commit never waits for one.
TEST(DBFile, TheLogIsCheckpointedInTheBackground) {
  TempDir dir;
  const std::string path = dir.file("log.db");
  auto db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  MustExec(*db, "CREATE TABLE b (v BLOB)");
  // A 4096-byte page means each 65536-byte blob is 16 pages, which matches the loop's step.
  constexpr std::uintmax_t kPage = 4096;
  // Writes kCheckpointPages + 100 pages' worth of blobs, so the log passes the checkpoint mark by
  // at least 100 pages.
  const std::uintmax_t batchBytes = (DB::kCheckpointPages + 100) * kPage;
  // Sixteen pages per transaction, like a busy writer's many small commits.
  for (std::uintmax_t written = 0; written < batchBytes; written += 16 * kPage) {
    MustExec(*db, "INSERT INTO b VALUES (randomblob(65536))");
  }
  // Only a checkpoint makes the database file itself grow; it covers at
  // least the log as it was when the mark was crossed, most of which are
  // new pages (the rest are pages written again by later commits).
  const std::uintmax_t marked = DB::kCheckpointPages * kPage / 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 10 ms for up to 30 s, because the checkpoint runs on another thread and its
  // finishing time is not known.
  while (std::filesystem::file_size(path) < marked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(std::filesystem::file_size(path), marked);
  // Every blob still reads back at its full 65536 bytes after the checkpoint.
  EXPECT_EQ(MustInt(*db, "SELECT count(*) FROM b WHERE length(v) = 65536"), MustInt(*db, "SELECT count(*) FROM b"));
}

}  // namespace
}  // namespace orventa::meta
