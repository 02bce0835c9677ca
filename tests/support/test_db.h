// Test support: a fresh database per test on either engine, a runtime to run coroutines on,
// and raw access to the database beside the pool (to set up old schemas and inspect results).
//
// PostgreSQL tests use the server named by VELNOR_TEST_PG_URL, each in a schema of its own
// (so tests may run in parallel). Without the variable they are skipped, or fail in CI (see
// pg.h); with it, a server that cannot be reached fails them.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/runtime.h"
#include "config/config.h"
#include "files.h"

namespace velnor::test {

enum class Engine { sqlite, postgres };

// The rows of SQL (several statements allowed) run on a connection of its own to the
// PostgreSQL server at `url`, every value as text ("NULL" for NULL).
std::vector<std::vector<std::string>> pg_query(const std::string& url, const std::string& sql);

std::string engine_label(const ::testing::TestParamInfo<Engine>& info);

// A database of its own on the PostgreSQL test server whose default_transaction_isolation is
// `isolation` ("repeatable read", "serializable"), set as an administrator sets it (ALTER
// DATABASE ... SET), so that every session there begins its transactions at that level unless
// they name theirs. Dropped with this object, with whatever still connects to it.
class PgDatabase {
 public:
  explicit PgDatabase(const std::string& isolation);
  ~PgDatabase();
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  // The test server's URL with this database in place of its own.
  const std::string& url() const { return url_; }

 private:
  std::string name_;
  std::string url_;
};

// A fresh database: an empty data directory, and for PostgreSQL an empty schema, in the test
// server's database or in `in` (which must outlive it).
class TestDatabase {
 public:
  explicit TestDatabase(Engine engine, const PgDatabase* in = nullptr);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  Engine engine() const { return engine_; }
  const std::filesystem::path& root() const { return root_.path(); }
  // The data directory (not created yet).
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // A validated Config that names this database.
  config::Config config() const;
  // A URL for DbPool::open on the same database.
  std::string url() const;
  // The schema of a PostgreSQL database, on the server VELNOR_TEST_PG_URL names.
  const std::string& schema() const { return schema_; }
  // Points `database` and `database_url` of a server configuration at this database.
  void use_in(nlohmann::ordered_json& config) const;

  // Runs SQL (several statements allowed) on a connection of its own.
  void exec(const std::string& sql) const;
  // The rows of a query, every value as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> query(const std::string& sql) const;
  std::string scalar(const std::string& sql) const { return query(sql).at(0).at(0); }

  std::vector<std::string> table_names() const;
  std::vector<std::string> index_names() const;  // named indexes of the vn_ tables
  std::vector<std::string> columns(const std::string& table) const;

 private:
  Engine engine_;
  TempDir root_;
  std::filesystem::path data_dir_;
  std::string pg_url_;  // PostgreSQL only: the database that holds the schema
  std::string schema_;  // PostgreSQL only
};

class DbTest : public ::testing::TestWithParam<Engine> {
 protected:
  // On PostgreSQL the test's schema is in a database of its own whose default transaction
  // isolation is `pg_isolation`, when one is given.
  explicit DbTest(std::string pg_isolation = {}) : pg_isolation_(std::move(pg_isolation)) {}
  void SetUp() override;

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  common::Runtime runtime_{4};
  std::string pg_isolation_;
  std::optional<PgDatabase> pg_database_;  // before db_, which it holds
  std::optional<TestDatabase> db_;
};

// Both engines, for INSTANTIATE_TEST_SUITE_P.
#define VELNOR_BOTH_ENGINES                                                                \
  ::testing::Values(::velnor::test::Engine::sqlite,                                 \
                    ::velnor::test::Engine::postgres),                              \
      ::velnor::test::engine_label

}  // namespace velnor::test
