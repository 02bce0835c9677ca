// The pool on both engines: binds, fetch forms, streams, transactions, fair hand-out,
// cancellation, timeouts, the per-connection hook and close.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/error.h"
#include "db/pool.h"
#include "db/schema.h"
#include "platform/file.h"
#include "support/held_transaction.h"
#include "support/pgbouncer.h"
#include "support/silent_listener.h"
#include "support/tcp_proxy.h"
#include "support/test_db.h"

namespace velnor::db {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velnor::test::DbTest;
using velnor::test::Engine;

class PoolTest : public DbTest {
 protected:
  PoolOptions options(std::size_t max = 1) {
    std::filesystem::create_directories(db_->data_dir());
    PoolOptions o;
    o.url = db_->url();
    o.max_connections = max;
    return o;
  }

  DbPool open(PoolOptions o) {
    DbPool pool = run(DbPool::open(std::move(o)));
    opened_.push_back(pool);
    return pool;
  }

  // A worker's last act on a delivery still touches the runtime after its waiter resumed:
  // every pool is closed, joining its workers, before the runtime goes.
  void TearDown() override {
    for (DbPool& pool : opened_) run(pool.close());
  }

  // One connection, whose openings `opened` counts.
  DbPool open_counting(std::atomic<int>& opened) {
    PoolOptions o = options();
    o.after_connect = [&opened](Connection&) -> asio::awaitable<void> {
      ++opened;
      co_return;
    };
    return open(std::move(o));
  }

  DbPool open_with_table(std::size_t max = 1) {
    DbPool pool = open(options(max));
    run(pool.execute("CREATE TABLE t(a TEXT NOT NULL, b BIGINT NOT NULL, c TEXT NOT NULL)"));
    return pool;
  }

  // Runs `task` on one strand, so that coroutines it spawns there start in spawn order.
  template <class T>
  T run_on_strand(std::function<asio::awaitable<T>(asio::strand<asio::any_io_executor>)> task) {
    auto strand = asio::make_strand(runtime_.executor());
    return asio::co_spawn(strand, task(strand), asio::use_future).get();
  }

  // What an open came to: the pool, or its error. The error is caught on the runtime and only
  // its kind and text reach the test's thread: an exception handed over through a future may
  // lose its last owner on the runtime, in a count that ThreadSanitizer cannot follow.
  struct Opened {
    std::optional<DbPool> pool;
    std::optional<DbErrorKind> kind;
    std::string error;
  };
  asio::awaitable<Opened> open_outcome(PoolOptions o) {
    Opened out;
    try {
      out.pool = co_await DbPool::open(std::move(o));
      opened_.push_back(*out.pool);
    } catch (const DbError& e) {
      out.kind = e.kind();
      out.error = e.what();
    }
    co_return out;
  }

  std::vector<DbPool> opened_;
};

template <class F>
DbErrorKind kind_of_failure(F&& f) {
  try {
    f();
  } catch (const DbError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no DbError";
  return DbErrorKind::other;
}

TEST_P(PoolTest, BindsTravelAsParametersAndMayRepeat) {
  DbPool pool = open_with_table();
  const std::string tricky = "it's \"quoted\"; DROP TABLE t; -- 中文 $2";
  EXPECT_EQ(run(pool.execute("INSERT INTO t(a,b,c) VALUES($1,$2,$1)", tricky, 42)), 1u);
  const Row row = run(pool.fetch_one("SELECT c,b,a FROM t WHERE b=$1", 42));
  EXPECT_EQ(row.get_text("a"), tricky);
  EXPECT_EQ(row.get_text("c"), tricky);
  EXPECT_EQ(row.get_i64("b"), 42);
  EXPECT_EQ(row.get_i64(1), 42);
}

TEST_P(PoolTest, ExecuteCountsChangedRows) {
  DbPool pool = open_with_table();
  for (int i = 0; i < 3; ++i) run(pool.execute("INSERT INTO t(a,b,c) VALUES('x',$1,'y')", i));
  EXPECT_EQ(run(pool.execute("UPDATE t SET c='z' WHERE b>=$1", 1)), 2u);
  EXPECT_EQ(run(pool.execute("DELETE FROM t WHERE a=$1", "nobody")), 0u);
}

TEST_P(PoolTest, BindsMustMatchTheStatement) {
  DbPool pool = open_with_table();
  EXPECT_THROW(run(pool.execute("INSERT INTO t(a,b,c) VALUES($1,$2,$3)", "a", 1)), DbError);
}

TEST_P(PoolTest, FetchFormsTellNoRowApart) {
  DbPool pool = open_with_table();
  EXPECT_EQ(kind_of_failure([&] { run(pool.fetch_one("SELECT a FROM t")); }), DbErrorKind::no_row);
  EXPECT_FALSE(run(pool.fetch_optional("SELECT a FROM t")).has_value());
  EXPECT_TRUE(run(pool.fetch_all("SELECT a FROM t")).empty());
  run(pool.execute("INSERT INTO t(a,b,c) VALUES('x',1,'y'),('x',2,'y')"));
  EXPECT_EQ(run(pool.fetch_all("SELECT a FROM t")).size(), 2u);
  EXPECT_EQ(run(pool.fetch_one("SELECT b FROM t ORDER BY b DESC")).get_i64("b"), 2);
}

TEST_P(PoolTest, UniqueViolationKeepsTheEngineText) {
  DbPool pool = open(options());
  run(pool.execute("CREATE TABLE u(k TEXT PRIMARY KEY)"));
  run(pool.execute("INSERT INTO u(k) VALUES('a')"));
  try {
    run(pool.execute("INSERT INTO u(k) VALUES('a')"));
    FAIL() << "no error";
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind(), DbErrorKind::unique_violation);
    EXPECT_EQ(std::string(e.what()), GetParam() == Engine::sqlite
                                         ? "UNIQUE constraint failed: u.k"
                                         : "duplicate key value violates unique constraint \"u_pkey\"");
  }
}

// A failed statement outside a transaction leaves its connection outside one: the same
// connection serves the next statement at once, and passes the test before the next hand-out.
TEST_P(PoolTest, FailedStatementOutsideATransactionLeavesItsConnectionClean) {
  std::atomic<int> opened = 0;
  DbPool pool = open_counting(opened);
  run(pool.execute("CREATE TABLE u(k TEXT PRIMARY KEY)"));
  run(pool.execute("INSERT INTO u(k) VALUES('a')"));
  const std::string again = "INSERT INTO u(k) VALUES('a')";
  EXPECT_EQ(kind_of_failure([&] { run(pool.execute(again)); }), DbErrorKind::unique_violation);
  EXPECT_EQ(run(pool.fetch_one("SELECT COUNT(*) FROM u")).get_i64(0), 1);
  const auto after = run([&]() -> asio::awaitable<std::int64_t> {
    Connection c = co_await pool.acquire();
    try {
      co_await c.execute(again);
    } catch (const DbError&) {
    }
    co_return (co_await c.fetch_one("SELECT COUNT(*) FROM u")).get_i64(0);
  }());
  EXPECT_EQ(after, 1);
  EXPECT_EQ(opened, 1);
}

TEST_P(PoolTest, RowStreamDeliversEveryRowInOrder) {
  DbPool pool = open_with_table();
  {
    Transaction tx = run(pool.begin());
    for (int i = 0; i < 150; ++i) run(tx.execute("INSERT INTO t(a,b,c) VALUES('r',$1,'s')", i));
    run(tx.commit());
  }
  std::int64_t expected = 0;
  run([&]() -> asio::awaitable<void> {
    Transaction tx = co_await pool.begin();
    {
      RowStream rows = co_await tx.fetch_stream("SELECT b FROM t ORDER BY b");
      while (auto row = co_await rows.next()) EXPECT_EQ(row->get_i64("b"), expected++);
    }
    co_await tx.commit();
  }());
  EXPECT_EQ(expected, 150);
}

TEST_P(PoolTest, RowStreamClosedEarlyFreesTheConnection) {
  DbPool pool = open_with_table();
  run(pool.execute("INSERT INTO t(a,b,c) SELECT 'r', 1, 's' FROM (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3) x"));
  const auto count = run([&]() -> asio::awaitable<std::int64_t> {
    Transaction tx = co_await pool.begin();
    {
      RowStream rows = co_await tx.fetch_stream("SELECT b FROM t");
      EXPECT_TRUE((co_await rows.next()).has_value());
      bool refused = false;
      try {
        co_await tx.execute("DELETE FROM t");
      } catch (const DbError& e) {
        refused = std::string(e.what()) == "a row stream is open on this connection";
      }
      EXPECT_TRUE(refused);
    }
    const Row row = co_await tx.fetch_one("SELECT COUNT(*) FROM t");
    co_await tx.commit();
    co_return row.get_i64(0);
  }());
  EXPECT_EQ(count, 3);
}

TEST_P(PoolTest, DroppedTransactionIsRolledBackBeforeTheNextHandOut) {
  DbPool pool = open_with_table();
  run([&]() -> asio::awaitable<void> {
    Transaction tx = co_await pool.begin();
    co_await tx.execute("INSERT INTO t(a,b,c) VALUES('gone',1,'x')");
  }());
  EXPECT_EQ(run(pool.fetch_one("SELECT COUNT(*) FROM t")).get_i64(0), 0);
  run([&]() -> asio::awaitable<void> {
    Transaction tx = co_await pool.begin();
    co_await tx.execute("INSERT INTO t(a,b,c) VALUES('kept',1,'x')");
    co_await tx.commit();
    bool ended = false;
    try {
      co_await tx.execute("DELETE FROM t");
    } catch (const DbError& e) {
      ended = std::string(e.what()) == "transaction has already ended";
    }
    EXPECT_TRUE(ended);
  }());
  EXPECT_EQ(run(pool.fetch_one("SELECT a FROM t")).get_text("a"), "kept");
}

TEST_P(PoolTest, FailedStatementInsideATransactionRollsBackOnDrop) {
  DbPool pool = open_with_table();
  EXPECT_THROW(run([&]() -> asio::awaitable<void> {
                 Transaction tx = co_await pool.begin();
                 co_await tx.execute("INSERT INTO t(a,b,c) VALUES('gone',1,'x')");
                 co_await tx.execute("INSERT INTO t(a,b,c) VALUES(NULL,1,'x')");
               }()),
               DbError);
  EXPECT_EQ(run(pool.fetch_one("SELECT COUNT(*) FROM t")).get_i64(0), 0);
}

TEST_P(PoolTest, TransactionWithoutStatementsEndsCleanly) {
  DbPool pool = open_with_table();
  for (const bool commit : {true, false}) {
    run([&]() -> asio::awaitable<void> {
      Transaction tx = co_await pool.begin();
      if (commit) {
        co_await tx.commit();
      } else {
        co_await tx.rollback();
      }
      bool ended = false;
      try {
        co_await tx.commit();
      } catch (const DbError& e) {
        ended = std::string(e.what()) == "transaction has already ended";
      }
      EXPECT_TRUE(ended);
    }());
  }
  run([&]() -> asio::awaitable<void> { Transaction dropped = co_await pool.begin(); }());
  EXPECT_EQ(run(pool.execute("INSERT INTO t(a,b,c) VALUES('x',1,'y')")), 1u);
}

TEST_P(PoolTest, ConnectionLeftInATransactionIsReplacedAtTheFirstStatement) {
  if (GetParam() == Engine::postgres) {
    GTEST_SKIP() << "a holder's BEGIN runs in a transaction of its own, which it cannot leave open";
  }
  std::atomic<int> opened = 0;
  DbPool pool = open_counting(opened);
  run(pool.execute("CREATE TABLE t(a TEXT NOT NULL, b BIGINT NOT NULL, c TEXT NOT NULL)"));
  for (const bool stream : {false, true}) {
    run([&]() -> asio::awaitable<void> {
      Connection c = co_await pool.acquire();
      co_await c.execute("BEGIN");
      co_await c.execute("INSERT INTO t(a,b,c) VALUES('left',1,'x')");
    }());
    run([&]() -> asio::awaitable<void> {
      Transaction tx = co_await pool.begin();
      if (stream) {
        // Only what the first round committed: the row left uncommitted is gone.
        RowStream rows = co_await tx.fetch_stream("SELECT a FROM t");
        auto row = co_await rows.next();
        EXPECT_EQ(row ? row->get_text("a") : "", "kept");
        EXPECT_FALSE((co_await rows.next()).has_value());
      } else {
        co_await tx.execute("INSERT INTO t(a,b,c) VALUES('kept',1,'x')");
      }
      co_await tx.commit();
    }());
  }
  EXPECT_EQ(opened, 3);
  const auto rows = run(pool.fetch_all("SELECT a FROM t"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get_text("a"), "kept");
}

// SQLite keeps a transaction going after a failed statement and commits the rest; PostgreSQL
// aborts it, and its COMMIT then is a rollback that must not pass for a commit.
TEST_P(PoolTest, CommitAfterAFailedStatementNeverHidesARollback) {
  DbPool pool = open_with_table();
  run(pool.execute("CREATE UNIQUE INDEX t_a ON t(a)"));
  std::string commit_error;
  run([&]() -> asio::awaitable<void> {
    Transaction tx = co_await pool.begin();
    co_await tx.execute("INSERT INTO t(a,b,c) VALUES('first',1,'x')");
    try {
      co_await tx.execute("INSERT INTO t(a,b,c) VALUES('first',2,'x')");
    } catch (const DbError&) {
    }
    try {
      co_await tx.commit();
    } catch (const DbError& e) {
      commit_error = e.what();
    }
  }());
  const auto count = run(pool.fetch_one("SELECT COUNT(*) FROM t")).get_i64(0);
  if (GetParam() == Engine::postgres) {
    EXPECT_EQ(commit_error, "transaction was rolled back: a statement in it had failed");
    EXPECT_EQ(count, 0);
  } else {
    EXPECT_EQ(commit_error, "");
    EXPECT_EQ(count, 1);
  }
}

// A batch ends at its first failure, as single statements would; its connection (the only
// one) then serves the next transaction, whose batch repeats a statement that the failed one
// queued but never ran.
TEST_P(PoolTest, FailedBatchStopsAtItsFirstFailureAndLeavesTheConnectionUsable) {
  std::atomic<int> opened = 0;
  DbPool pool = open_counting(opened);
  run(pool.execute("CREATE TABLE u(k TEXT PRIMARY KEY)"));
  run(pool.execute("CREATE TABLE v(k TEXT NOT NULL, n BIGINT NOT NULL)"));
  const std::string insert_u = "INSERT INTO u(k) VALUES($1)";
  const std::string insert_v = "INSERT INTO v(k,n) VALUES($1,$2)";
  const std::string insert_w = "INSERT INTO no_such_table(k) VALUES($1)";
  std::string failure;
  DbErrorKind kind = DbErrorKind::other;
  std::int64_t v_rows = -1;
  run([&]() -> asio::awaitable<void> {
    Transaction tx = co_await pool.begin();
    std::vector<BatchStatement> batch;
    batch.push_back({insert_u, make_binds("a")});
    batch.push_back({insert_u, make_binds("b")});
    batch.push_back({insert_u, make_binds("a")});
    batch.push_back({insert_v, make_binds("x", 1)});
    batch.push_back({insert_w, make_binds("y")});
    try {
      co_await tx.execute_batch(std::move(batch));
    } catch (const DbError& e) {
      failure = e.what();
      kind = e.kind();
    }
    // SQLite's transaction goes on after a failed statement, so it shows what ran.
    if (GetParam() == Engine::sqlite) {
      v_rows = (co_await tx.fetch_one("SELECT COUNT(*) FROM v")).get_i64(0);
    }
  }());
  EXPECT_EQ(kind, DbErrorKind::unique_violation);
  EXPECT_EQ(failure, GetParam() == Engine::sqlite
                         ? "UNIQUE constraint failed: u.k"
                         : "duplicate key value violates unique constraint \"u_pkey\"");
  EXPECT_EQ(v_rows, GetParam() == Engine::sqlite ? 0 : -1);

  run([&]() -> asio::awaitable<void> {
    Transaction tx = co_await pool.begin();
    std::vector<BatchStatement> batch;
    batch.push_back({insert_v, make_binds("x", 1)});
    batch.push_back({insert_u, make_binds("a")});
    batch.push_back({insert_v, make_binds("z", 2)});
    co_await tx.execute_batch(std::move(batch));
    co_await tx.commit();
  }());
  EXPECT_EQ(run(pool.fetch_one("SELECT COUNT(*) FROM u")).get_i64(0), 1);
  const auto rows = run(pool.fetch_all("SELECT k,n FROM v ORDER BY n"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].get_text("k"), "x");
  EXPECT_EQ(rows[1].get_i64("n"), 2);
  EXPECT_EQ(opened, 1);
}

// A read transaction leaves the write lock free for other connections; a write transaction
// holds it from its first statement (the other pool has no busy timeout, so it fails at once).
TEST_P(PoolTest, OnlyWriteTransactionsHoldTheWriteLock) {
  DbPool pool = open_with_table();
  if (GetParam() == Engine::sqlite) run(pool.execute("PRAGMA journal_mode=WAL"));  // as served
  DbPool other = open(options());
  for (const bool writes : {false, true}) {
    SCOPED_TRACE(writes ? "begin" : "begin_read");
    const auto outcome = run([&]() -> asio::awaitable<DbErrorKind> {
      auto begun = writes ? pool.begin() : pool.begin_read();  // named: g++ 12, see pool.cpp
      Transaction tx = co_await std::move(begun);
      co_await tx.fetch_all("SELECT a FROM t");
      DbErrorKind kind = DbErrorKind::other;
      try {
        co_await other.execute("INSERT INTO t(a,b,c) VALUES('other',1,'x')");
        kind = DbErrorKind::no_row;  // stands for "no failure"
      } catch (const DbError& e) {
        kind = e.kind();
      }
      co_await tx.commit();
      co_return kind;
    }());
    // PostgreSQL locks rows, not the database: the insert goes through either way.
    const bool blocked = GetParam() == Engine::sqlite && writes;
    EXPECT_EQ(outcome, blocked ? DbErrorKind::busy : DbErrorKind::no_row);
  }
}

// A page copy holds what was committed as it began, not a write still open elsewhere; it is a
// database of its own with a rollback journal, so its read-only pool makes no file beside it.
TEST_P(PoolTest, PageCopyIsOneSnapshotWithoutALog) {
  DbPool pool = open_with_table();
  const std::filesystem::path copy = db_->root() / "copy.sqlite";
  std::ofstream(copy).close();
  if (GetParam() == Engine::postgres) {
    EXPECT_EQ(kind_of_failure([&] { run(pool.copy_into(copy)); }), DbErrorKind::other);
    return;
  }
  run(pool.execute("PRAGMA journal_mode=WAL"));
  run(pool.execute("INSERT INTO t(a,b,c) VALUES('committed',1,'x')"));
  DbPool writer = open(options());
  run([&]() -> asio::awaitable<void> {
    Transaction open_write = co_await writer.begin();
    co_await open_write.execute("INSERT INTO t(a,b,c) VALUES('open',2,'x')");
    co_await pool.copy_into(copy);
    co_await open_write.commit();
  }());

  DbPool read = run(open_copy(copy));
  opened_.push_back(read);
  const auto rows = run(read.fetch_all("SELECT a FROM t ORDER BY b"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get_text(0), "committed");
  EXPECT_EQ(run(read.fetch_one("PRAGMA journal_mode")).get_text(0), "delete");
  run(read.close());
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(db_->root())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("copy")) files.push_back(name);
  }
  EXPECT_EQ(files, std::vector<std::string>{"copy.sqlite"});
}

// What the write-behind's first call does in the test below, before it answers as the disk.
std::function<void()> between_steps;

int write_between_steps(int, std::int64_t, std::int64_t, unsigned) {
  if (between_steps) std::exchange(between_steps, nullptr)();
  return 0;
}

// A copy larger than one step, with a commit of another connection between two steps (in the
// write-behind, which comes after each): the copy stays in the snapshot it began in, rather
// than starting over or taking pages of both.
TEST_P(PoolTest, PageCopyInStepsStaysInItsSnapshot) {
  if (GetParam() == Engine::postgres) GTEST_SKIP() << "a page copy is for SQLite only";
  DbPool pool = open(options());
  run(pool.execute("PRAGMA journal_mode=WAL"));
  run(pool.execute("CREATE TABLE big(id BIGINT NOT NULL, gen BIGINT NOT NULL, body BLOB)"));
  for (int id = 0; id < 6; ++id) {
    run(pool.execute("INSERT INTO big VALUES($1,0,randomblob(4194304))", std::int64_t{id}));
  }
  const std::filesystem::path copy = db_->root() / "copy.sqlite";
  std::ofstream(copy).close();
  bool wrote = false;
  between_steps = [&] {
    db_->exec("UPDATE big SET gen=1, body=randomblob(4194304)");
    wrote = true;
  };
  platform::set_sync_file_range(write_between_steps);
  run(pool.copy_into(copy));
  platform::set_sync_file_range(nullptr);
  ASSERT_TRUE(wrote) << "no write-behind during the copy";

  DbPool read = run(open_copy(copy));
  opened_.push_back(read);
  EXPECT_EQ(run(read.fetch_one("PRAGMA integrity_check")).get_text(0), "ok");
  EXPECT_EQ(run(read.fetch_one("SELECT COUNT(*) FROM big")).get_i64(0), 6);
  EXPECT_EQ(run(read.fetch_one("SELECT MAX(gen) FROM big")).get_i64(0), 0);
  EXPECT_EQ(run(pool.fetch_one("SELECT MIN(gen) FROM big")).get_i64(0), 1);
}

// A request cut while its statement waits for a row lock: the statement is cancelled, its
// ROLLBACK runs, and only then is the connection handed out again, at once.
TEST_P(PoolTest, CutStatementStopsAndItsConnectionComesBackFirst) {
  if (GetParam() == Engine::sqlite) GTEST_SKIP() << "SQLite locks the file, not a row";
  PoolOptions o = options(2);
  o.acquire_timeout = 5s;
  DbPool pool = open(std::move(o));
  run(pool.execute("CREATE TABLE t(a TEXT NOT NULL, b BIGINT NOT NULL, c TEXT NOT NULL)"));
  run(pool.execute("INSERT INTO t(a,b,c) VALUES('row',1,'x')"));
  const std::string waiting =
      "SELECT COUNT(*) FROM pg_stat_activity WHERE pid<>pg_backend_pid() AND state='active' "
      "AND query LIKE 'UPDATE t SET c=''cut''%'";
  run_on_strand<bool>([&](auto strand) -> asio::awaitable<bool> {
    Transaction holder = co_await pool.begin();
    co_await holder.fetch_all("SELECT a FROM t FOR UPDATE");
    {
      asio::steady_timer timer(strand, 300ms);
      auto cut = [&]() -> asio::awaitable<void> {
        Transaction tx = co_await pool.begin();
        co_await tx.execute("UPDATE t SET c='cut' WHERE a='row'");
      };
      using namespace asio::experimental::awaitable_operators;
      auto race = cut() || timer.async_wait(asio::use_awaitable);
      const auto won = co_await std::move(race);
      EXPECT_EQ(won.index(), 1u);
    }
    // The other connection is the one that comes back: its test would otherwise queue behind
    // the statement until the row lock is released, beyond the acquire timeout.
    const Row row = co_await pool.fetch_one("SELECT c FROM t");
    EXPECT_EQ(row.get_text("c"), "x");
    co_await holder.commit();
    co_return true;
  });
  EXPECT_EQ(db_->scalar(waiting), "0");
}

// The server ended the idle connection: its test fails, and a new one is opened at once,
// well within the acquire timeout.
TEST_P(PoolTest, ConnectionThatFailsItsTestIsReplacedAtOnce) {
  if (GetParam() == Engine::sqlite) GTEST_SKIP() << "a local file cannot go away";
  PoolOptions o = options(2);
  o.acquire_timeout = 3s;
  DbPool pool = open(std::move(o));
  const std::string pid = std::to_string(run(pool.fetch_one("SELECT pg_backend_pid() AS p")).get_i64("p"));
  db_->exec("SELECT pg_terminate_backend(" + pid + ")");
  EXPECT_EQ(run(pool.fetch_one("SELECT 1 AS one")).get_i64("one"), 1);
  EXPECT_NE(std::to_string(run(pool.fetch_one("SELECT pg_backend_pid() AS p")).get_i64("p")), pid);
}

TEST_P(PoolTest, WaitersAreServedInArrivalOrder) {
  DbPool pool = open(options());
  std::mutex mu;
  std::vector<int> order;
  auto futures = run_on_strand<std::vector<std::future<void>>>(
      [&](auto strand) -> asio::awaitable<std::vector<std::future<void>>> {
        std::vector<std::future<void>> waiting;
        {
          Connection held = co_await pool.acquire();
          for (int i = 0; i < 5; ++i) {
            waiting.push_back(asio::co_spawn(
                strand,
                [&, i]() -> asio::awaitable<void> {
                  Connection c = co_await pool.acquire();
                  std::lock_guard lock(mu);
                  order.push_back(i);
                },
                asio::use_future));
          }
          // Lets every waiter run up to its wait before the connection comes back.
          co_await asio::post(strand, asio::use_awaitable);
        }
        co_return waiting;
      });
  for (auto& f : futures) f.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_P(PoolTest, CancelledWaiterTakesNoConnection) {
  PoolOptions o = options();
  o.acquire_timeout = 5s;
  DbPool pool = open(std::move(o));
  for (int round = 0; round < 20; ++round) {
    const bool timer_won = run_on_strand<bool>([&](auto strand) -> asio::awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      Connection held = co_await pool.acquire();
      asio::steady_timer timer(strand, 1ms);
      auto won = co_await (pool.acquire() || timer.async_wait(asio::use_awaitable));
      co_return won.index() == 1;
    });
    EXPECT_TRUE(timer_won);
    // A leaked permit would make this wait out the acquire timeout and fail.
    EXPECT_EQ(run(pool.fetch_one("SELECT 1")).get_i64(0), 1);
  }
}

TEST_P(PoolTest, AcquireGivesUpAfterTheTimeout) {
  PoolOptions o = options();
  o.acquire_timeout = 500ms;
  // The open's own connection may take longer than the timeout on a busy machine too: it is
  // tried until it succeeds.
  std::optional<DbPool> opened;
  while (!opened) {
    Opened out = run(open_outcome(o));
    ASSERT_TRUE(out.pool || out.kind == DbErrorKind::pool_timeout) << out.error;
    opened = std::move(out.pool);
  }
  DbPool& pool = *opened;
  run([&]() -> asio::awaitable<void> {
    // The first hand-out (a PostgreSQL round trip) may take longer than the timeout on a busy
    // machine: it is tried until it succeeds, and only the second, which nothing can serve, is
    // the one that must give up.
    std::optional<Connection> held;
    while (!held) {
      try {
        held.emplace(co_await pool.acquire());
      } catch (const DbError& e) {
        if (e.kind() != DbErrorKind::pool_timeout) throw;
      }
    }
    bool timed_out = false;
    try {
      co_await pool.acquire();
    } catch (const DbError& e) {
      timed_out = e.kind() == DbErrorKind::pool_timeout &&
                  std::string(e.what()) == "pool timed out while waiting for an open connection";
    }
    EXPECT_TRUE(timed_out);
  }());
}

// A server that takes the connection and never answers, while the URL lifts libpq's own limit
// or has it count again for a second host: the open gives up at the acquire timeout all the
// same, and its worker with it (libpq's connect runs on until the listener closes).
TEST_P(PoolTest, OpenGivesUpAtTheAcquireTimeoutWhateverTheUrlSets) {
  if (GetParam() == Engine::sqlite) GTEST_SKIP() << "a local file has no server to wait for";
  struct Case {
    const char* what;
    std::string query;
    int hosts;
  };
  const Case cases[] = {
      {"no limit of libpq's", "connect_timeout=0", 1},
      {"libpq's limit for each of two hosts", "connect_timeout=20", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<test::SilentListener>> silent;
    std::string hosts;
    for (int i = 0; i < c.hosts; ++i) {
      silent.push_back(std::make_unique<test::SilentListener>());
      hosts += (i ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(silent.back()->port());
    }
    PoolOptions o;
    o.url = "postgres://velnor@" + hosts + "/velnor?" + c.query;
    o.acquire_timeout = 1s;
    const auto started = std::chrono::steady_clock::now();
    auto opened = asio::co_spawn(runtime_.executor(), open_outcome(std::move(o)), asio::use_future);
    // Far beyond the acquire timeout, and well before the test runner's own limit.
    const bool returned = opened.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the open still waits after 20 s";
    if (!returned) {
      for (auto& s : silent) s->close();  // the attempt then fails, and the test can end
    }
    const Opened out = opened.get();
    EXPECT_FALSE(out.pool) << "opened";
    EXPECT_EQ(out.kind, DbErrorKind::pool_timeout) << out.error;
    EXPECT_EQ(out.error, "pool timed out while waiting for an open connection");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  }
}

// The test server's URL taken apart, to name other hosts or another database on it.
struct UrlParts {
  explicit UrlParts(const std::string& url) : url(url) {
    const std::size_t authority = url.find("://") + 3;
    const std::size_t at = url.find('@', authority);
    hosts = at == std::string::npos || at > url.find('/', authority) ? authority : at + 1;
    path = url.find_first_of("/?", hosts);
    query = url.find('?', path);
    const std::size_t colon = url.rfind(':', path);
    port = static_cast<unsigned short>(std::stoi(url.substr(colon + 1, path - colon - 1)));
  }
  // The URL with `list` for its hosts, `database` (when given) for its database and `query`
  // added to its options.
  std::string with(const std::string& list, const std::string& query_added,
                   const std::string& database = "") const {
    const std::string path_part = database.empty() ? url.substr(path, query - path) : "/" + database;
    return url.substr(0, hosts) + list + path_part + url.substr(query) + query_added;
  }

  std::string url;
  std::size_t hosts, path, query;
  unsigned short port;  // of the server (the URL names one host, with its port)
};

template <class F>
bool eventually(F&& condition) {
  // Bounded only to end a test that fails; the condition comes much sooner.
  for (int i = 0; i < 6000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// A URL whose first host takes the connection and never answers and whose second is the test
// server: the URL's connect_timeout moves the open on to the next host as libpq's blocking
// connect does, with target_session_attrs still choosing among the hosts, and refuses a value
// that is no number as libpq does; without it the open still waits for the first host until
// the acquire timeout. A server's refusal ends the open, and no host is logged in to twice but
// by prefer-standby's second pass. The server is reached through a proxy that counts the
// connections made to it.
TEST_P(PoolTest, OpenMovesOnFromASilentHostAfterTheUrlsConnectTimeout) {
  if (GetParam() == Engine::sqlite) GTEST_SKIP() << "a local file has no server to wait for";
  test::SilentListener silent;
  const UrlParts url(db_->url());
  test::TcpProxy proxy(url.port);
  const std::string server = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string silent_host = "127.0.0.1:" + std::to_string(silent.port());
  const std::string silent_first = silent_host + "," + server;
  const std::string silent_last = server + "," + silent_host;
  const std::string pool_timed_out = "pool timed out while waiting for an open connection";
  const std::string silent_failed =
      "connection to server at \"127.0.0.1\", port " + std::to_string(silent.port()) + " failed: ";
  const std::string silent_timed_out = silent_failed + "timeout expired\n";
  const std::string server_failed =
      "connection to server at \"127.0.0.1\", port " + std::to_string(proxy.port()) + " failed: ";
  const std::string no_database =
      server_failed + "FATAL:  database \"velnor_no_such_database\" does not exist";
  struct Case {
    const char* what;
    std::string url;
    std::chrono::seconds acquire_timeout;
    std::optional<std::string> error;  // none: opens
    std::size_t logins;                // connections made to the server
  };
  const Case cases[] = {
      {"the limit passes on the first host", url.with(silent_first, "&connect_timeout=2"), 20s,
       std::nullopt, 1},
      {"a limit of 1 is 2", url.with(silent_first, "&connect_timeout=1"), 20s, std::nullopt, 1},
      {"no limit", url.with(silent_first, ""), 1s, pool_timed_out, 0},
      {"no limit, given as 0", url.with(silent_first, "&connect_timeout=0"), 1s, pool_timed_out,
       0},
      {"a limit that is no number", url.with(silent_first, "&connect_timeout=2s"), 20s,
       silent_failed + "invalid integer value \"2s\" for connection option \"connect_timeout\"",
       0},
      {"the second host is not a standby",
       url.with(silent_first, "&connect_timeout=2&target_session_attrs=standby"), 20s,
       silent_timed_out + server_failed + "server is not in hot standby mode", 1},
      // libpq's second pass, for any server, goes back to the first host.
      {"no standby, and the host after the primary silent",
       url.with(silent_last, "&connect_timeout=2&target_session_attrs=prefer-standby"), 20s,
       std::nullopt, 2},
      // A server that refuses the login ends both passes.
      {"prefer-standby, a missing database after a silent host",
       url.with(silent_first, "&connect_timeout=2&target_session_attrs=prefer-standby",
                "velnor_no_such_database"),
       20s, silent_timed_out + no_database, 1},
      {"prefer-standby, a missing database before a silent host",
       url.with(silent_last, "&connect_timeout=2&target_session_attrs=prefer-standby",
                "velnor_no_such_database"),
       20s, no_database, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PoolOptions o;
    o.url = c.url;
    o.acquire_timeout = c.acquire_timeout;
    const std::size_t taken = proxy.taken();
    Opened out = run(open_outcome(std::move(o)));
    if (out.pool) {
      EXPECT_FALSE(c.error) << "opened";
      EXPECT_EQ(run(out.pool->fetch_one("SELECT 1")).get_i64(0), 1);
    } else {
      EXPECT_EQ(out.error, c.error.value_or("(opens)"));
    }
    EXPECT_EQ(proxy.taken() - taken, c.logins);
  }
}

// A server that stops answering once the pool is open: the connect that an acquire gives up on
// runs on in libpq and keeps its slot (the pool's one connection), so the next acquire starts
// none; once the server answers again, the connect given up on is closed as soon as it is
// made, and the slot serves again.
TEST_P(PoolTest, AConnectGivenUpOnHoldsItsSlotUntilLibpqEndsIt) {
  if (GetParam() == Engine::sqlite) GTEST_SKIP() << "a local file has no server to wait for";
  const UrlParts url(db_->url());
  PoolOptions o;
  o.acquire_timeout = 1s;
  o.max_lifetime = 0s;  // every connection is closed after one use: each acquire connects
  // A busy machine may take longer than the timeout to connect: tried until it succeeds, each
  // time through a proxy of its own, so that the connect of an open given up on never reaches
  // the proxy counted below.
  std::optional<test::TcpProxy> proxy;
  std::optional<DbPool> pool;
  while (!pool) {
    proxy.reset();
    proxy.emplace(url.port);
    o.url = url.with("127.0.0.1:" + std::to_string(proxy->port()), "");
    Opened out = run(open_outcome(o));
    ASSERT_TRUE(out.pool || out.kind == DbErrorKind::pool_timeout) << out.error;
    pool = std::move(out.pool);
  }
  // Whether a statement gave up at the acquire timeout; any other failure fails the test.
  auto timed_out = [&] {
    return run([&]() -> asio::awaitable<bool> {
      bool gave_up = false;
      try {
        const Row row = co_await pool->fetch_one("SELECT 1");
        EXPECT_EQ(row.get_i64(0), 1);
      } catch (const DbError& e) {
        gave_up = e.kind() == DbErrorKind::pool_timeout;
        EXPECT_TRUE(gave_up) << e.what();
      }
      co_return gave_up;
    }());
  };
  proxy->hold();
  const std::size_t taken = proxy->taken();
  EXPECT_TRUE(timed_out());
  EXPECT_TRUE(eventually([&] { return proxy->taken() == taken + 1; }));
  EXPECT_TRUE(timed_out());
  EXPECT_EQ(proxy->taken(), taken + 1) << "a second connect started in the same slot";
  proxy->pass();
  EXPECT_TRUE(eventually([&] { return proxy->open() == 0; }))
      << "the connect given up on was left open";
  while (timed_out()) {
  }
}

TEST_P(PoolTest, HookRunsOnEveryNewConnection) {
  std::atomic<int> opened = 0;
  PoolOptions o = options(2);
  o.max_lifetime = 0s;  // every connection is replaced after one use
  o.after_connect = [&](Connection& c) -> asio::awaitable<void> {
    ++opened;
    co_await c.execute("SELECT 1");
  };
  DbPool pool = open(std::move(o));
  EXPECT_EQ(opened, 1);
  run(pool.execute("SELECT 1"));
  run(pool.execute("SELECT 1"));
  EXPECT_EQ(opened, 3);
}

TEST_P(PoolTest, ConnectionWhoseHookFailsIsNeverHandedOut) {
  PoolOptions o = options();
  o.after_connect = [](Connection& c) -> asio::awaitable<void> {
    co_await c.execute("SELECT no_such_column FROM no_such_table");
  };
  EXPECT_THROW(open(std::move(o)), DbError);
}

TEST_P(PoolTest, CloseWaitsForEveryConnectionAndRefusesLaterUse) {
  DbPool pool = open(options(2));
  auto closed = run([&]() -> asio::awaitable<std::future<void>> {
    Connection held = co_await pool.acquire();
    co_return asio::co_spawn(runtime_.executor(), pool.close(), asio::use_future);
  }());
  closed.get();
  try {
    run(pool.execute("SELECT 1"));
    FAIL() << "no error";
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()), "attempted to acquire a connection on a closed pool");
  }
  run(pool.close());
}

INSTANTIATE_TEST_SUITE_P(Engines, PoolTest, VELNOR_BOTH_ENGINES);

// Statements outside a transaction on a database whose administrator made every transaction
// repeatable read, or serializable, unless it names its level.
class OutsideATransactionTest : public PoolTest {
 protected:
  // Runs `check` with a pool of one connection on a fresh schema of a database of each level.
  void on_each_default(const std::function<void(DbPool&, const test::TestDatabase&)>& check) {
    for (const char* isolation : {"repeatable read", "serializable"}) {
      SCOPED_TRACE(isolation);
      test::PgDatabase in(isolation);
      test::TestDatabase db(Engine::postgres, &in);
      PoolOptions o = options();
      o.url = db.url();
      DbPool pool = open(std::move(o));
      check(pool, db);
      run(pool.close());  // before its database goes
    }
  }
};

// Each form runs at read committed all the same; a write records the level it ran at.
TEST_P(OutsideATransactionTest, EveryFormRunsAtReadCommitted) {
  on_each_default([&](DbPool& pool, const test::TestDatabase&) {
    const std::string level = "SELECT current_setting('transaction_isolation') AS level";
    run(pool.execute("CREATE TABLE levels(level TEXT NOT NULL)"));
    EXPECT_EQ(run(pool.execute("INSERT INTO levels " + level)), 1u);
    std::vector<std::string> seen = {
        run(pool.fetch_one(level)).get_text("level"),
        run(pool.fetch_optional(level))->get_text("level"),
        run(pool.fetch_all(level)).at(0).get_text("level"),
        run(pool.fetch_one("SELECT level FROM levels")).get_text("level"),
    };
    seen.push_back(run([&]() -> asio::awaitable<std::string> {
      Connection c = co_await pool.acquire();
      co_return (co_await c.fetch_one(level)).get_text("level");
    }()));
    EXPECT_EQ(seen, std::vector<std::string>(5, "read committed"));
  });
}

// A write outside a transaction that waits for another transaction's update of its row goes
// on once that commits, from the row as committed, as under read committed: at the database's
// default it failed ("could not serialize access due to concurrent update").
TEST_P(OutsideATransactionTest, AWriteWaitingForACommittedUpdateGoesOn) {
  on_each_default([&](DbPool& pool, const test::TestDatabase& db) {
    run(pool.execute("CREATE TABLE t(id BIGINT PRIMARY KEY, n BIGINT NOT NULL)"));
    run(pool.execute("INSERT INTO t(id,n) VALUES(1,0)"));
    test::HeldTransaction held(db.url(), "UPDATE t SET n=n+1 WHERE id=1");
    std::uint64_t changed = 0;
    std::string failure;
    const auto write = [&] {
      try {
        changed = run(pool.execute("UPDATE t SET n=n+10 WHERE id=$1", 1));
      } catch (const DbError& e) {
        failure = e.what();
      }
    };
    EXPECT_TRUE(test::waits_behind(held, write, test::HeldEnd::commit));
    EXPECT_EQ(failure, "");
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(run(pool.fetch_one("SELECT n FROM t WHERE id=1")).get_i64("n"), 11);
  });
}

// Even a holder's BEGIN runs in a transaction of its own, ended with it: the rows after it are
// committed one by one, and the connection, left outside a transaction, is kept.
TEST_P(OutsideATransactionTest, AHoldersBeginLeavesNothingOpen) {
  on_each_default([&](DbPool& pool, const test::TestDatabase&) {
    const std::string backend = "SELECT pg_backend_pid() AS pid";
    run(pool.execute("CREATE TABLE t(a TEXT NOT NULL)"));
    const auto pid = run([&]() -> asio::awaitable<std::int64_t> {
      Connection c = co_await pool.acquire();
      co_await c.execute("BEGIN");
      co_await c.execute("INSERT INTO t(a) VALUES('kept')");
      co_return (co_await c.fetch_one(backend)).get_i64("pid");
    }());
    const std::vector<Row> rows = run(pool.fetch_all("SELECT a FROM t"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get_text("a"), "kept");
    EXPECT_EQ(run(pool.fetch_one(backend)).get_i64("pid"), pid);
  });
}

INSTANTIATE_TEST_SUITE_P(Postgres, OutsideATransactionTest, ::testing::Values(Engine::postgres),
                         test::engine_label);

// PostgreSQL's server sessions. A proxy that pools transactions gives the session of one
// client's transaction to the next client's, so a batch meets on it whatever another client
// left there (a statement under a name we might use, or none of ours any more), and must leave
// nothing there itself.
class ServerSessionTest : public PoolTest {
 protected:
  // Runs a statement on the session the pool's transactions use: the first column of its rows.
  using OnSession = std::function<std::vector<std::string>(const std::string&)>;

  // Per case: `before` on the session, a transaction with a batch, `between` on the session,
  // a second such transaction. Every row arrives, and the session holds no prepared statement
  // but what `before` made.
  void check_batches_on_the_session(DbPool& pool, const OnSession& on_session) {
    struct Case {
      const char* name;
      std::string before;
      std::string between;
      std::vector<std::string> left;
    };
    const Case cases[] = {
        {"velnor_1 taken before the first transaction", "PREPARE velnor_1(text) AS SELECT $1",
         "", {"velnor_1"}},
        {"statements deallocated between the transactions", "", "DEALLOCATE ALL", {}},
    };
    run(pool.execute("CREATE TABLE u(k TEXT PRIMARY KEY)"));
    run(pool.execute("CREATE TABLE v(k TEXT NOT NULL, n BIGINT NOT NULL)"));
    const std::string insert_u = "INSERT INTO u(k) VALUES($1)";
    const std::string insert_v = "INSERT INTO v(k,n) VALUES($1,$2)";
    std::int64_t rows = 0;
    // The failure's text, "" when the transaction committed.
    const auto transaction = [&]() -> asio::awaitable<std::string> {
      try {
        Transaction tx = co_await pool.begin();
        std::vector<BatchStatement> batch;
        for (int i = 0; i < 2; ++i, ++rows) {
          batch.push_back({insert_u, make_binds(std::to_string(rows))});
          batch.push_back({insert_v, make_binds("x", rows)});
        }
        co_await tx.execute_batch(std::move(batch));
        co_await tx.commit();
      } catch (const DbError& e) {
        co_return e.what();
      }
      co_return "";
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (!c.before.empty()) on_session(c.before);
      EXPECT_EQ(run(transaction()), "");
      if (!c.between.empty()) on_session(c.between);
      EXPECT_EQ(run(transaction()), "");
      EXPECT_EQ(on_session("SELECT name FROM pg_prepared_statements ORDER BY name"), c.left);
      on_session("DEALLOCATE ALL");
    }
    EXPECT_EQ(run(pool.fetch_one("SELECT COUNT(*) FROM u")).get_i64(0), rows);
    EXPECT_EQ(run(pool.fetch_one("SELECT COUNT(*) FROM v")).get_i64(0), rows);
  }
};

// The pool's only connection is the session: the statements between run on it.
TEST_P(ServerSessionTest, BatchesNeedNothingOfTheirSessionAndLeaveNothingOnIt) {
  DbPool pool = open(options());
  check_batches_on_the_session(pool, [&](const std::string& sql) {
    std::vector<std::string> first;
    for (const Row& row : run(pool.fetch_all(sql))) first.push_back(row.get_text(0));
    return first;
  });
}

// Through PgBouncer in transaction mode with one server session: another client's statements
// between the pool's transactions run on the session those transactions run on.
TEST_P(ServerSessionTest, BatchesShareTheServerSessionOfATransactionPooler) {
  VELNOR_REQUIRE_PGBOUNCER();
  test::PgBouncer bouncer(*db_);
  PoolOptions o = options();
  o.url = bouncer.url();
  DbPool pool = open(std::move(o));
  check_batches_on_the_session(pool, [&](const std::string& sql) {
    std::vector<std::string> first;
    for (const auto& row : bouncer.query(sql)) first.push_back(row.at(0));
    return first;
  });
  // Before the proxy goes.
  run(pool.close());
}

// A statement outside a transaction travels in one of its own, through the proxy too: failed,
// it leaves its connection outside a transaction, so that the pool keeps it.
TEST_P(ServerSessionTest, AFailedStatementLeavesTheServerSessionOfATransactionPoolerFree) {
  VELNOR_REQUIRE_PGBOUNCER();
  test::PgBouncer bouncer(*db_);
  std::atomic<int> opened = 0;
  PoolOptions o = options();
  o.url = bouncer.url();
  o.after_connect = [&opened](Connection&) -> asio::awaitable<void> {
    ++opened;
    co_return;
  };
  DbPool pool = open(std::move(o));
  run(pool.execute("CREATE TABLE u(k TEXT PRIMARY KEY)"));
  run(pool.execute("INSERT INTO u(k) VALUES('a')"));
  EXPECT_EQ(kind_of_failure([&] { run(pool.execute("INSERT INTO u(k) VALUES('a')")); }),
            DbErrorKind::unique_violation);
  const auto rows = bouncer.query("SELECT COUNT(*) FROM u");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(run(pool.fetch_one("SELECT COUNT(*) FROM u")).get_i64(0), 1);
  EXPECT_EQ(opened, 1);
  // Before the proxy goes.
  run(pool.close());
}

INSTANTIATE_TEST_SUITE_P(Postgres, ServerSessionTest, ::testing::Values(Engine::postgres),
                         test::engine_label);

}  // namespace
}  // namespace velnor::db
