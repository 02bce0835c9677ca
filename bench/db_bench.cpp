// 10 000 small transactions (one audit event each) through DbPool on SQLite, against the same
// loop on the raw sqlite3 C API on an identically prepared file, in the same run. Argument 0
// keeps SQLite's default synchronous mode (a disk flush per commit, as the server runs);
// argument 1 sets synchronous=NORMAL on the connection, which leaves the layer's own cost
// visible.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/runtime.h"
#include "db/queries.h"
#include "db/schema.h"

namespace {

namespace asio = boost::asio;
using namespace velnor;

constexpr int kTransactions = 10000;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velnor-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

db::Event sample_event() { return db::Event::create("u", "d", "upload", "skins", 200, 1, 512, ""); }

void BM_DbPoolTransactions(benchmark::State& state) {
  common::Runtime runtime;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    db::DbPool pool = runtime.block_on(db::open_database(dir.path(), config::Config()));
    if (state.range(0) == 1) runtime.block_on(pool.execute("PRAGMA synchronous=NORMAL"));
    state.ResumeTiming();
    // On one of the runtime's single-threaded contexts, where the server runs its requests.
    asio::co_spawn(runtime.worker_executors().front(), [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kTransactions; ++i) {
        db::Transaction tx = co_await pool.begin();
        co_await db::insert_event(tx, sample_event());
        co_await tx.commit();
      }
    }, asio::use_future).get();
    state.PauseTiming();
    runtime.block_on(pool.close());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTransactions);
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

void BM_RawSqliteTransactions(benchmark::State& state) {
  common::Runtime runtime;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    // The same schema and journal mode as the pool's database.
    db::DbPool prepared = runtime.block_on(db::open_database(dir.path(), config::Config()));
    runtime.block_on(prepared.close());
    sqlite3* db = nullptr;
    check(sqlite3_open_v2((dir.path() / "sync.sqlite").c_str(), &db,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
          db);
    check(sqlite3_exec(db, "PRAGMA foreign_keys=ON; PRAGMA busy_timeout=15000", nullptr, nullptr, nullptr), db);
    if (state.range(0) == 1) check(sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, std::string(db::INSERT_EVENT_SQL).c_str(), -1, &insert, nullptr), db);
    state.ResumeTiming();
    for (int i = 0; i < kTransactions; ++i) {
      const db::Event e = sample_event();
      check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
      const auto text = [&](int n, const std::string& s) {
        sqlite3_bind_text(insert, n, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      };
      text(1, e.id);
      sqlite3_bind_int64(insert, 2, e.at);
      text(3, e.user_id);
      text(4, e.device_id);
      text(5, e.action);
      text(6, e.namespace_);
      sqlite3_bind_int64(insert, 7, e.status);
      sqlite3_bind_int64(insert, 8, e.generation);
      sqlite3_bind_int64(insert, 9, e.bytes);
      text(10, e.detail);
      text(11, e.source_ip);
      check(sqlite3_step(insert), db);
      sqlite3_reset(insert);
      check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
    state.PauseTiming();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTransactions);
}

BENCHMARK(BM_RawSqliteTransactions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DbPoolTransactions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
