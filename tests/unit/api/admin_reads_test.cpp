// What the statements behind the console's views read on SQLite, where every other request
// waits while one runs: the sums read an index instead of the bundles with their bodies, and
// one account's page reads only that account's events.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/accounts.h"
#include "api/admin/events.h"
#include "common/runtime.h"
#include "db/schema.h"
#include "support/test_db.h"

namespace velnor::api::admin {
namespace {

using velnor::test::Engine;
using velnor::test::TestDatabase;
using Lines = std::vector<std::string>;

// The detail lines of SQLite's plan, in order.
Lines plan_of(const TestDatabase& db, std::string_view sql) {
  Lines lines;
  for (const auto& row : db.query("EXPLAIN QUERY PLAN " + std::string(sql))) {
    lines.push_back(row.at(3));
  }
  return lines;
}

TEST(SqlitePlans, SumsAndPagesReadTheirIndexes) {
  common::Runtime runtime(2);
  TestDatabase db(Engine::sqlite);
  db::DbPool pool = runtime.block_on(db::open_database(db.data_dir(), db.config()));
  runtime.block_on(pool.close());
  // The page's ids come from the log's indexes; only its rows are joined, and only those 100
  // are sorted again.
  const Lines page_rows{"SCAN p", "SEARCH e USING INDEX sqlite_autoindex_vn_events_1 (id=?)",
                        "SEARCH u USING INDEX sqlite_autoindex_vn_users_1 (id=?) LEFT-JOIN",
                        "SEARCH s USING INDEX vn_sessions_user (user_id=?) LEFT-JOIN",
                        "USE TEMP B-TREE FOR ORDER BY"};
  const auto page = [&page_rows](std::string ids) {
    Lines lines{"MATERIALIZE p", std::move(ids), "USE TEMP B-TREE FOR RIGHT PART OF ORDER BY"};
    lines.insert(lines.end(), page_rows.begin(), page_rows.end());
    return lines;
  };
  const struct {
    std::string_view name;
    std::string_view sql;
    Lines plan;
  } cases[] = {
      {"all bundles' bytes", kAllStorageUsedSql,
       {"SCAN vn_bundles USING COVERING INDEX vn_bundles_size"}},
      {"an account's bytes", kStorageUsedSql,
       {"SEARCH vn_bundles USING COVERING INDEX vn_bundles_size (user_id=?)"}},
      {"a page of all events", kAllEventsSql,
       page("SCAN vn_events USING INDEX vn_events_at")},
      {"a page of one account's events", kAccountEventsSql,
       page("SEARCH vn_events USING INDEX vn_events_user (user_id=?)")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_of(db, c.sql), c.plan) << c.name;
  }
}

}  // namespace
}  // namespace velnor::api::admin
