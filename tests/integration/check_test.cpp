// The check command on a real data directory, on SQLite and on the test PostgreSQL server.
#include "support/program.h"
#include "support/files.h"
#include "support/pg.h"
#include "support/server_process.h"
#include "support/silent_listener.h"
#include "support/test_db.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <thread>

namespace velnor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture that gives each test its own temporary directory with a data directory inside. A test
// writes config.json there, runs the server program with the word check, and compares the exit
// status, both output streams and the files left behind.
class Check : public ::testing::Test {
 protected:
  Check() : data_(dir_.path() / "data") { fs::create_directory(data_); }

  // Replaces the whole config.json. The keys keep their insertion order because the type is
  // ordered_json.
  void write_config(const nlohmann::ordered_json& config) {
    write_file(data_ / "config.json", config.dump(2));
  }

  // Runs the program with exactly the given arguments, so a test that varies their order or the
  // working directory calls this instead of check().
  Outcome run(std::vector<std::string> args, fs::path cwd = {}) {
    Launch launch;
    launch.args = std::move(args);
    // ProgramData points below the temporary directory, at a pd directory that the fixture does
    // not create.
    launch.env = {{"ProgramData", (dir_.path() / "pd").string()}, {"VELNOR_LOG", std::nullopt}};
    launch.cwd = std::move(cwd);
    return run_server_program(launch);
  }
  Outcome check() { return run({"--data-dir", data_.string(), "check"}); }

  // Must stay declared before data_: members are initialised in declaration order, and the
  // constructor builds data_ from dir_.path().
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
  // The first run has to succeed, otherwise there would be no database to delete and the second
  // run would prove nothing about recreation.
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
    // Without this, the file left by the first argument order would satisfy the check for the
    // second. On the first pass there is nothing to remove, which fs::remove accepts.
    fs::remove(data_ / "sync.sqlite");
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::is_regular_file(data_ / "sync.sqlite"));
  }
}

TEST_F(Check, ResolvesARelativeDataDirAgainstTheWorkingDirectory) {
  write_config(default_config(8787));
  fs::create_directory(dir_.path() / "elsewhere");
  // From dir_, the path goes into elsewhere and back out, ending at data_. The elsewhere directory
  // exists because POSIX systems resolve each component on the way.
  const Outcome o = run({"check", "--data-dir", "./elsewhere/../data"}, dir_.path());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::is_regular_file(data_ / "sync.sqlite"));
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere" / "sync.sqlite"));
}

TEST_F(Check, RefusesABadConfigurationAndCreatesNoDatabase) {
  // Every value is stored as a JSON string, so backup_hours becomes "12" in quotes, which is what
  // produces the type error below.
  const auto changed = [](std::initializer_list<std::pair<const char*, const char*>> fields) {
    auto config = default_config(8787);
    for (const auto& [key, value] : fields) config[key] = value;
    return config;
  };
  std::string beyond_64_bits = default_config(8787).dump(2);
  const std::string quota = "\"quota_mb\": 75";
  // Edits the text to put in 2^64, one above the largest unsigned 64-bit integer. The search
  // relies on the single space that dump(2) puts after the colon; if the default changes and
  // nothing matches, replace throws and the test fails.
  beyond_64_bits.replace(beyond_64_bits.find(quota), quota.size(),
                         "\"quota_mb\": 18446744073709551616");
  struct Case {
    const char* what;
    std::optional<std::string> config;  // nullopt: no config.json
    std::string error;  // standard error, or its beginning when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"no configuration", std::nullopt, "Error: No such file or directory\n"},
      // Compact, so that the column is the one of the compact text.
      {"a type error", changed({{"backup_hours", "12"}}).dump(),
       "Error: invalid type: string \"12\", expected u64 at line 1 column 164\n"},
      // Beyond 64 bits the reader holds a float: the wrong type, not an integer out of range.
      {"an integer beyond 64 bits", beyond_64_bits,
       "Error: invalid type: floating point `18446744073709552000.0`, expected i64 at line 12 "
       "column 34\n"},
      {"a failed validation", changed({{"database", "mysql"}}).dump(2),
       "Error: 数据库只支持 sqlite / postgres\n"},
      {"an unreachable PostgreSQL server",
       changed({{"database", "postgres"},
                {"database_url", "postgres://postgres@127.0.0.1:1/velnor_test"}})
           .dump(2),
       "Error: connection to server at \"127.0.0.1\", port 1 failed: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's file, so a case with nullopt really runs without a configuration.
    fs::remove(data_ / "config.json");
    if (c.config) write_file(data_ / "config.json", *c.config);
    const Outcome o = check();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // The connection error is compared only up to "failed: ", since the reason after it comes from
    // the system and varies.
    if (c.prefix) {
      EXPECT_TRUE(o.err.starts_with(c.error)) << o.err;
    } else {
      EXPECT_EQ(o.err, c.error);
    }
    // The data directory is shared by all cases, so a database created by one would also fail
    // those after it.
    EXPECT_FALSE(fs::exists(data_ / "sync.sqlite"));
  }
}

// A PostgreSQL server that takes the connection and never answers, and a URL that lifts
// libpq's own limit: check fails at the acquire timeout of 20 s.
TEST_F(Check, GivesUpOnASilentPostgresServerAtTheAcquireTimeout) {
  // Declared before the process, so it is destroyed after it and keeps the port open for as long
  // as check can be waiting.
  SilentListener silent;
  ServerProcess check(data_);
  check.config = default_config(8787);
  check.config["database"] = "postgres";
  check.config["database_url"] =
      "postgres://velnor@127.0.0.1:" + std::to_string(silent.port()) + "/velnor?connect_timeout=0";
  const auto started = std::chrono::steady_clock::now();
  Launch launch;
  launch.args = {"check"};
  check.start(launch);
  // Polls until the process exits or 40 s pass, twice the expected timeout, so a slow machine has
  // room and a hang still ends the test.
  while (check.running() && std::chrono::steady_clock::now() - started < 40s) {
    std::this_thread::sleep_for(50ms);
  }
  // A check still waiting is killed when `check` goes.
  ASSERT_FALSE(check.running()) << "check still waits after 40 s";
  // Reached only once the process has stopped, so this collects the result without an open-ended
  // wait.
  const auto [status, err] = check.wait();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: pool timed out while waiting for an open connection\n");
  EXPECT_EQ(check.out(), "");
}

TEST_F(Check, ConfirmsAPostgresInstance) {
  VELNOR_REQUIRE_PG();
  auto config = default_config(8787);
  // A schema of its own: other tests migrate the same database at the same time.
  const TestDatabase database(Engine::postgres);
  // Has to come before write_config, because it changes the config object and not the file. The
  // database object lives to the end of the test, past the run that uses it.
  database.use_in(config);
  write_config(config);
  const Outcome o = check();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "配置与 postgres 数据库正常\n");
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(fs::exists(data_ / "sync.sqlite"));
}

}  // namespace
}  // namespace velnor::test
