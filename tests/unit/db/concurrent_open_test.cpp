// Two opens of a new database at the same moment, as two servers (or a server and check)
// started together make them: both succeed, and the schema is made once.
#include <barrier>
#include <exception>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "db/schema.h"
#include "support/pg.h"
#include "support/test_db.h"

namespace velnor::db {
namespace {

using velnor::test::Engine;
using velnor::test::TestDatabase;

std::string what(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The engine, and for PostgreSQL the default transaction isolation of the database when its
// administrator changed it.
struct Database {
  Engine engine;
  const char* isolation;
  const char* label;
};
constexpr Database kDatabases[] = {
    {Engine::sqlite, nullptr, "sqlite"},
    {Engine::postgres, nullptr, "postgres"},
    {Engine::postgres, "repeatable read", "postgres_repeatable_read"},
    {Engine::postgres, "serializable", "postgres_serializable"},
};

void PrintTo(const Database& database, std::ostream* out) { *out << database.label; }

class TwoOpens : public ::testing::TestWithParam<Database> {};

// What the database holds before the opens (nothing, or the events table of a version that
// had no source_ip column), and how many rounds of it each engine runs; a round on SQLite
// costs a few file syncs.
struct Start {
  const char* what;
  const char* sql;
  int sqlite_rounds;
  int postgres_rounds;
};
constexpr Start kStarts[] = {
    {"a new database", nullptr, 200, 40},
    {"a database from before source_ip",
     "CREATE TABLE vn_events(id TEXT PRIMARY KEY, at BIGINT NOT NULL, user_id TEXT NOT NULL, "
     "device_id TEXT NOT NULL, action TEXT NOT NULL, namespace TEXT NOT NULL, status BIGINT NOT "
     "NULL, generation BIGINT NOT NULL, bytes BIGINT NOT NULL, detail TEXT NOT NULL)",
     50, 20},
};

// Each round a fresh database (on SQLite a data directory without sync.sqlite unless the start
// makes one, on PostgreSQL an empty schema) and two opens on threads of their own, released
// by a barrier. Under a default isolation above read committed, one open's transaction fails
// on the other's commit unless both name their level.
TEST_P(TwoOpens, BothSucceedAndMakeTheSchemaOnce) {
  const Engine engine = GetParam().engine;
  if (engine == Engine::postgres) VELNOR_REQUIRE_PG();
  std::optional<velnor::test::PgDatabase> in;
  if (GetParam().isolation != nullptr) in.emplace(GetParam().isolation);
  common::Runtime runtime(2);
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.what);
    const int rounds = engine == Engine::sqlite ? start.sqlite_rounds : start.postgres_rounds;
    for (int round = 0; round < rounds; ++round) {
      TestDatabase db(engine, in ? &*in : nullptr);
      std::filesystem::create_directories(db.data_dir());
      if (start.sql != nullptr) db.exec(start.sql);
      std::barrier together(2);
      std::exception_ptr failed[2];
      const auto open_and_close = [&](int i) {
        together.arrive_and_wait();
        try {
          DbPool pool = runtime.block_on(open_database(db.data_dir(), db.config()));
          runtime.block_on(pool.close());
        } catch (...) {
          failed[i] = std::current_exception();
        }
      };
      {
        std::jthread first(open_and_close, 0);
        std::jthread second(open_and_close, 1);
      }
      for (const std::exception_ptr& e : failed) {
        ASSERT_FALSE(e) << "round " << round << ": " << what(e);
      }
      ASSERT_EQ(db.table_names(), (std::vector<std::string>{"vn_bundles", "vn_events", "vn_meta",
                                                            "vn_sessions", "vn_users"}));
      ASSERT_EQ(db.columns("vn_events").back(), "source_ip");
      ASSERT_EQ(db.query("SELECT key, value FROM vn_meta ORDER BY key"),
                (std::vector<std::vector<std::string>>{{"admin_lock", "0"}, {"version", "1"}}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, TwoOpens, ::testing::ValuesIn(kDatabases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velnor::db
