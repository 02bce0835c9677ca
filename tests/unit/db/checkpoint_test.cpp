// The log of a SQLite pool copied back by the pool's checkpointer: statements go on while it
// copies, a copy that fails keeps the log and is tried again, but for a failed sync, which
// ends the pool, the log is reset and cut back as writes go on, also back to back, and the
// close leaves it empty, also two closes at once.
//
// A VFS over the default one holds or fails the checkpointer's work where only it acts: in WAL
// mode no connection but a checkpoint writes to or syncs the database file itself.
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

#include "db/error.h"
#include "db/pool.h"
#include "support/test_db.h"
#include "support/vfs_shim.h"

namespace velnor::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the VFS does to the main database files.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool hold_writes = false;  // writes wait while set
  int held = 0;              // writes that have waited
  int writes = 0;            // writes to a database file
  bool fail_writes = false;  // writes fail with SQLITE_IOERR_WRITE while set
  bool fail_syncs = false;   // syncs fail with SQLITE_IOERR_FSYNC while set
  int failed = 0;            // writes and syncs failed
  int ends = 0;              // calls of the pool's handler of a failed sync

  void wait(const std::function<bool()>& until) {
    std::unique_lock lock(mu);
    cv.wait(lock, until);
  }
  void set(bool Gate::*flag, bool on) {
    {
      std::lock_guard lock(mu);
      this->*flag = on;
    }
    cv.notify_all();
  }
};

Gate gate;

struct GateFile {
  sqlite3_file base;
  sqlite3_file* real;  // right behind this, in the same allocation
  bool main_db;
};

sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs gate_vfs;
sqlite3_io_methods gate_methods;

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<GateFile*>(f)->real; }

int gate_write(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
  if (reinterpret_cast<GateFile*>(f)->main_db) {
    std::unique_lock lock(gate.mu);
    ++gate.writes;
    if (gate.hold_writes) {
      ++gate.held;
      gate.cv.notify_all();
      gate.cv.wait(lock, [] { return !gate.hold_writes; });
    }
    if (gate.fail_writes) {
      ++gate.failed;
      gate.cv.notify_all();
      return SQLITE_IOERR_WRITE;
    }
  }
  return real_of(f)->pMethods->xWrite(real_of(f), data, n, offset);
}

int gate_sync(sqlite3_file* f, int flags) {
  if (reinterpret_cast<GateFile*>(f)->main_db) {
    std::lock_guard lock(gate.mu);
    if (gate.fail_syncs) {
      ++gate.failed;
      gate.cv.notify_all();
      return SQLITE_IOERR_FSYNC;
    }
  }
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}

int gate_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  auto* g = reinterpret_cast<GateFile*>(f);
  g->real = reinterpret_cast<sqlite3_file*>(g + 1);
  g->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  const int rc = real_vfs->xOpen(real_vfs, name, g->real, flags, out);
  g->base.pMethods = g->real->pMethods != nullptr ? &gate_methods : nullptr;
  return rc;
}

// Everything else goes to the default VFS's file as it is.
void install_gate() {
  real_vfs = sqlite3_vfs_find(nullptr);
  gate_vfs = *real_vfs;
  gate_vfs.zName = "gate";
  gate_vfs.szOsFile = static_cast<int>(sizeof(GateFile)) + real_vfs->szOsFile;
  gate_vfs.xOpen = gate_open;
  gate_methods = test::forwarding_methods<real_of>();
  gate_methods.xWrite = gate_write;
  gate_methods.xSync = gate_sync;
  sqlite3_vfs_register(&gate_vfs, 1);
}

// A log cut back to this on reset; far below what one test row puts in it.
constexpr std::uintmax_t kLogLimit = 1 << 20;
// At SQLite's default page size of 4 KiB, more than the checkpointer's threshold of 1000 pages.
constexpr const char* kBigRow = "INSERT INTO t(v) VALUES(randomblob(6000000))";

class Checkpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    std::call_once(once, install_gate);
    {
      std::lock_guard lock(gate.mu);
      gate.hold_writes = gate.fail_writes = gate.fail_syncs = false;
      gate.held = gate.failed = gate.writes = gate.ends = 0;
    }
    fs::create_directories(db_->data_dir());
    PoolOptions o;
    o.url = db_->url();
    o.after_connect = [](Connection& c) -> boost::asio::awaitable<void> {
      co_await c.execute("PRAGMA journal_size_limit=" + std::to_string(kLogLimit));
    };
    pool_ = run(DbPool::open(std::move(o)));
    run(pool_.execute("PRAGMA journal_mode=WAL"));
    run(pool_.execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB NOT NULL)"));
    pool_.on_sync_failure([] {
      {
        std::lock_guard lock(gate.mu);
        ++gate.ends;
      }
      gate.cv.notify_all();
    });
    run(pool_.copy_log_apart());
  }

  void TearDown() override {
    gate.set(&Gate::hold_writes, false);
    gate.set(&Gate::fail_writes, false);
    gate.set(&Gate::fail_syncs, false);
    run(pool_.close());
  }

  fs::path file() const { return db_->data_dir() / "sync.sqlite"; }
  std::uintmax_t log_size() const {
    std::error_code ec;
    const auto size = fs::file_size(fs::path(file().string() + "-wal"), ec);
    return ec ? 0 : size;
  }

  std::int64_t rows() { return run(pool_.fetch_one("SELECT count(*) FROM t")).get_i64(0); }

  // Small writes until one finds every frame copied: SQLite then starts the log over and cuts
  // the file back to the limit.
  void write_until_log_reset() {
    while (log_size() > kLogLimit) {
      run(pool_.execute("INSERT INTO t(v) VALUES(x'01')"));
      std::this_thread::sleep_for(10ms);
    }
  }

  // What the database file holds once the pool is closed, read on a connection of its own.
  std::int64_t rows_on_disk() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file().c_str(), &db, SQLITE_OPEN_READONLY, real_vfs->zName), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &stmt, nullptr);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW) << sqlite3_errmsg(db);
    const std::int64_t n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  common::Runtime runtime_{4};
  std::optional<test::TestDatabase> db_{test::Engine::sqlite};
  int writes() {
    std::lock_guard lock(gate.mu);
    return gate.writes;
  }

  DbPool pool_;
};

TEST_F(Checkpoints, StatementsGoOnWhileTheLogIsCopied) {
  gate.set(&Gate::hold_writes, true);
  run(pool_.execute(kBigRow));
  gate.wait([] { return gate.held > 0; });  // the checkpointer is inside its copy
  run(pool_.execute("INSERT INTO t(v) VALUES(x'02')"));
  EXPECT_EQ(rows(), 2);
  {
    Transaction tx = run(pool_.begin());
    run(tx.execute("DELETE FROM t WHERE v=x'02'"));
    run(tx.commit());
  }
  EXPECT_EQ(rows(), 1);
  gate.set(&Gate::hold_writes, false);

  write_until_log_reset();
  const std::int64_t written = rows();
  run(pool_.close());
  EXPECT_EQ(log_size(), 0u);
  EXPECT_EQ(rows_on_disk(), written);
}

TEST_F(Checkpoints, AFailedCopyKeepsTheLogAndIsTriedAgain) {
  gate.set(&Gate::fail_writes, true);
  run(pool_.execute(kBigRow));
  gate.wait([] { return gate.failed >= 2; });  // failed, and tried again
  // Nothing was reset: the log still holds the row, and writes go on behind it.
  run(pool_.execute("INSERT INTO t(v) VALUES(x'03')"));
  EXPECT_GT(log_size(), std::uintmax_t{6000000});
  EXPECT_EQ(rows(), 2);
  gate.set(&Gate::fail_writes, false);

  write_until_log_reset();
  const std::int64_t written = rows();
  run(pool_.close());
  EXPECT_EQ(log_size(), 0u);
  EXPECT_EQ(rows_on_disk(), written);
  EXPECT_EQ(gate.ends, 0);
}

// A failed sync of the database is the pool's end: its handler is called once, nothing is
// copied again nor served, and the close leaves the log and the database as they lie.
TEST_F(Checkpoints, AFailedSyncOfTheDatabaseEndsThePool) {
  gate.set(&Gate::fail_syncs, true);
  run(pool_.execute(kBigRow));
  gate.wait([] { return gate.ends == 1; });
  const int written = writes();
  const std::uintmax_t log = log_size();
  EXPECT_THROW(run(pool_.execute("INSERT INTO t(v) VALUES(x'05')")), DbError);
  EXPECT_THROW(rows(), DbError);
  gate.set(&Gate::fail_syncs, false);

  run(pool_.close());
  EXPECT_EQ(writes(), written);
  EXPECT_EQ(log_size(), log);
  EXPECT_GT(log, std::uintmax_t{6000000});
  std::lock_guard lock(gate.mu);
  EXPECT_EQ(gate.failed, 1);
  EXPECT_EQ(gate.ends, 1);
}

// Another pool on the file (a backup's) closes without a checkpoint: one would hold the log's
// locks through a sync of the database while the serving connection waits.
TEST_F(Checkpoints, AnotherPoolClosesWithoutCopyingTheLog) {
  run(pool_.execute("INSERT INTO t(v) VALUES(randomblob(1000000))"));  // below the threshold
  PoolOptions o;
  o.url = db_->url();
  DbPool other = run(DbPool::open(std::move(o)));
  {
    Transaction tx = run(other.begin_read());
    EXPECT_EQ(run(tx.fetch_one("SELECT count(*) FROM t")).get_i64(0), 1);
    run(tx.commit());
  }
  const int before = writes();
  const std::uintmax_t log = log_size();
  run(other.close());
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(log_size(), log);
  EXPECT_GT(log, std::uintmax_t{1000000});
}

// Rows well past the threshold, one after the other: each time the copy catches up, the next
// write starts the log over and cuts it back, so it never holds more than the rows since.
TEST_F(Checkpoints, TheLogIsResetAsWritesGoOn) {
  for (int i = 0; i < 4; ++i) {
    run(pool_.execute(kBigRow));
    EXPECT_LT(log_size(), kLogLimit + 2 * std::uintmax_t{6000000}) << i;
    write_until_log_reset();
  }
  EXPECT_EQ(rows_on_disk(), rows());
}

// Rows written back to back, each commit right after the last: no write finds the log fully
// copied on its own. A commit that leaves it past twice its limit, here twice the threshold of
// 1000 pages (the limit is smaller), waits for the copy of the rest, and the next write starts
// the log over.
TEST_F(Checkpoints, TheLogStaysBoundedUnderWritesBackToBack) {
  constexpr int kRows = 30;
  constexpr std::uintmax_t kRow = 4000000;  // about 980 pages of 4 KiB
  constexpr std::uintmax_t kBound = 2 * 1000 * (4096 + 24) + 2 * kRow;
  const std::string insert = "INSERT INTO t(v) VALUES(randomblob(" + std::to_string(kRow) + "))";
  std::uintmax_t largest = 0;
  for (int i = 0; i < kRows; ++i) {
    run(pool_.execute(insert));
    largest = std::max(largest, log_size());
  }
  EXPECT_LE(largest, kBound);
  run(pool_.close());
  EXPECT_EQ(rows_on_disk(), kRows);
}

// Two closes of one pool at once both return, and each only once the log has been emptied.
TEST_F(Checkpoints, TwoClosesAtOnceBothWaitForTheStop) {
  for (int round = 0; round < 200; ++round) {
    PoolOptions o;
    o.url = db_->url();
    DbPool pool = run(DbPool::open(std::move(o)));
    run(pool.copy_log_apart());
    run(pool.execute("INSERT INTO t(v) VALUES(x'04')"));
    ASSERT_GT(log_size(), 0u);
    std::future<void> first =
        boost::asio::co_spawn(runtime_.executor(), pool.close(), boost::asio::use_future);
    std::future<void> second =
        boost::asio::co_spawn(runtime_.executor(), pool.close(), boost::asio::use_future);
    first.get();
    EXPECT_EQ(log_size(), 0u) << round;
    second.get();
    EXPECT_EQ(log_size(), 0u) << round;
  }
}

}  // namespace
}  // namespace velnor::db
