// The check command on a real data directory, on SQLite and on the test PostgreSQL server.
#include "program.h"
#include "temp_dir.h"
#include "test_db.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace velnor::integration {
namespace {

namespace fs = std::filesystem;

class Check : public ::testing::Test {
 protected:
  Check() : data_(dir_.path() / "data") { fs::create_directory(data_); }

  void write_config(const nlohmann::ordered_json& config) {
    write_file(data_ / "config.json", config.dump(2));
  }

  Outcome run(std::vector<std::string> args, fs::path cwd = {}) {
    Launch launch;
    launch.args = std::move(args);
    launch.env = {{"ProgramData", (dir_.path() / "pd").string()}, {"VELNOR_LOG", std::nullopt}};
    launch.cwd = std::move(cwd);
    return run_server_program(launch);
  }
  Outcome check() { return run({"--data-dir", data_.string(), "check"}); }

  TempDir dir_;
  fs::path data_;
};

TEST_F(Check, ConfirmsAnSqliteInstance) {
  write_config(default_config(8787));
  const Outcome o = check();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "配置与 sqlite 数据库正常\n");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(fs::is_regular_file(data_ / "sync.sqlite"));
  EXPECT_FALSE(fs::exists(data_ / "logs"));
}

TEST_F(Check, RecreatesADeletedSqliteDatabase) {
  write_config(default_config(8787));
  ASSERT_EQ(check().status, 0);
  fs::remove(data_ / "sync.sqlite");
  const Outcome o = check();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "配置与 sqlite 数据库正常\n");
}

TEST_F(Check, TakesTheDataDirBeforeOrAfterTheWord) {
  write_config(default_config(8787));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--data-dir", data_.string(), "check"},
        {"check", "--data-dir", data_.string()}}) {
    fs::remove(data_ / "sync.sqlite");
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::is_regular_file(data_ / "sync.sqlite"));
  }
}

TEST_F(Check, ResolvesARelativeDataDirAgainstTheWorkingDirectory) {
  write_config(default_config(8787));
  fs::create_directory(dir_.path() / "elsewhere");
  const Outcome o = run({"check", "--data-dir", "./elsewhere/../data"}, dir_.path());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::is_regular_file(data_ / "sync.sqlite"));
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere" / "sync.sqlite"));
}

TEST_F(Check, FailsWithoutConfigAndCreatesNoDatabase) {
  const Outcome o = check();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: No such file or directory\n");
  EXPECT_FALSE(fs::exists(data_ / "sync.sqlite"));
}

TEST_F(Check, ReportsATypeErrorInTheConfig) {
  auto config = default_config(8787);
  config["backup_hours"] = "12";
  write_file(data_ / "config.json", config.dump());
  const Outcome o = check();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: invalid type: string \"12\", expected u64 at line 1 column 164\n");
  EXPECT_FALSE(fs::exists(data_ / "sync.sqlite"));
}

TEST_F(Check, ReportsAFailedValidation) {
  auto config = default_config(8787);
  config["database"] = "mysql";
  write_config(config);
  const Outcome o = check();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: 数据库只支持 sqlite / postgres\n");
  EXPECT_FALSE(fs::exists(data_ / "sync.sqlite"));
}

// The URL of the test server; the test fails when it is set and the server cannot be used, and
// is skipped only when it is not set.
const char* test_pg_url() { return std::getenv("VELNOR_TEST_PG_URL"); }

TEST_F(Check, ConfirmsAPostgresInstance) {
  if (test_pg_url() == nullptr) GTEST_SKIP() << "VELNOR_TEST_PG_URL is not set";
  auto config = default_config(8787);
  // A schema of its own: other tests migrate the same database at the same time.
  const db::testing::TestDatabase database(db::testing::Engine::postgres);
  config["database"] = "postgres";
  config["database_url"] = database.url();
  write_config(config);
  const Outcome o = check();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "配置与 postgres 数据库正常\n");
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(fs::exists(data_ / "sync.sqlite"));
}

TEST_F(Check, FailsForAnUnreachablePostgresServer) {
  auto config = default_config(8787);
  config["database"] = "postgres";
  config["database_url"] = "postgres://postgres@127.0.0.1:1/velnor_test";
  write_config(config);
  const Outcome o = check();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("Error: connection to server at \"127.0.0.1\", port 1 failed: "))
      << o.err;
}

}  // namespace
}  // namespace velnor::integration
