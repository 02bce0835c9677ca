/*
 * Tests of the logging setup: the filter taken from the environment, the log folder and file, and
 * the lifetime of the process-wide logger. Events go through the global log functions, pass the
 * filter and end up as JSON lines in a file named after the UTC day, which is read back once the
 * guard is gone. The environment variable and the installed logger are shared by the whole
 * process. The failing setup therefore stands before the one that installs, and the variable is
 * cleared before the default filter is relied on.
 */
#include "main/logging.h"

#include "support/files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <sstream>

namespace velnor::main {
namespace {

namespace fs = std::filesystem;
namespace log = common::log;
using velnor::test::read_file;
using velnor::test::TempDir;
using velnor::test::write_file;

// Rounding the system clock down to whole days gives the UTC date, so the name does not depend on
// the local time zone.
std::string today_file_name() {
  const std::chrono::year_month_day ymd{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  char name[64];
  std::snprintf(name, sizeof name, "service.%04d-%02u-%02u.jsonl", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()));
  return name;
}

// Splits at newlines and drops them; empty text gives no lines, and a last line without a newline
// still counts.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct EnvCase {
  const char* value;  // nullptr: unset
  log::Level level;
  const char* target;
  bool passes;
};

TEST(FilterFromEnv, UsesTheVariableOnlyWhenItParses) {
  // Text that does not parse counts as unset: with "=verbose", Warn for velnor_sql passes as it
  // does by default, whereas "=debug" for the server alone shuts it out. An empty variable falls
  // back as well.
  const EnvCase cases[] = {
      {nullptr, log::Level::Info, "velnor_sync_server", true},
      {nullptr, log::Level::Debug, "velnor_sync_server", false},
      {nullptr, log::Level::Warn, "velnor_sql", true},
      {"velnor_sync_server=debug", log::Level::Debug, "velnor_sync_server::api", true},
      {"velnor_sync_server=debug", log::Level::Warn, "velnor_sql", false},
      {"velnor_sync_server=verbose", log::Level::Debug, "velnor_sync_server", false},
      {"velnor_sync_server=verbose", log::Level::Warn, "velnor_sql", true},
      {"", log::Level::Info, "velnor_sync_server", true},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv(kLogFilterVariable, c.value, 1);
    } else {
      ::unsetenv(kLogFilterVariable);
    }
    EXPECT_EQ(filter_from_env().enabled(c.level, c.target), c.passes)
        << (c.value ? c.value : "(unset)") << " " << c.target;
  }
  ::unsetenv(kLogFilterVariable);
}

TEST(InitLogging, FailsWithoutInstallingWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A regular file stands where the data folder should be, so no folder can be created inside it.
  write_file(dir.path() / "file", "not a directory\n");
  EXPECT_THROW(init_logging(dir.path() / "file"), std::exception);
  EXPECT_FALSE(log::enabled(log::Level::Error, "velnor_sync_server"));
}

// The one test of this program that installs the process-wide logger.
TEST(InitLogging, WritesFilteredEventsAsJsonLinesUntilReleased) {
  TempDir dir;
  // Neither "new" nor "data" exists yet, so the setup has to create the whole chain of folders.
  const fs::path data_dir = dir.path() / "new" / "data";
  ::unsetenv(kLogFilterVariable);
  const fs::path file = data_dir / "logs" / today_file_name();
  {
    // The inner block ends the guard's life before the file is read, so the checks below see the
    // finished file.
    LogGuard guard = init_logging(data_dir);
    struct stat st {};
    ASSERT_EQ(::stat((data_dir / "logs").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_regular_file(file));

    // Of the five events in this block the default filter passes two: this one and the velnor_sql
    // warning.
    log::info("velnor_sync_server", "service started",
              {{"listen", "127.0.0.1:8787"}, {"database", "sqlite"}});
    log::debug("velnor_sync_server", "not written");
    log::error("velnor_http", "not written");
    log::warn("velnor_sql", "slow statement", {{"elapsed_ms", 1500}});
    log::info("velnor_sql", "not written");
    EXPECT_TRUE(log::enabled(log::Level::Info, "velnor_sync_server::api"));
    EXPECT_FALSE(log::enabled(log::Level::Debug, "velnor_sync_server::api"));
  }
  // Must leave no trace: the count of two lines below would become three.
  log::error("velnor_sync_server", "after release");

  const auto lines = lines_of(read_file(file));
  // Has to stop the test on failure, as both lines are indexed below.
  ASSERT_EQ(lines.size(), 2u);
  const auto first = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_EQ(first["level"], "INFO");
  EXPECT_EQ(first["target"], "velnor_sync_server");
  EXPECT_EQ(first["fields"].dump(),
            R"({"message":"service started","listen":"127.0.0.1:8787","database":"sqlite"})");
  const std::string stamp = first["timestamp"];
  // 27 is 10 for the date, 1 for the T, 8 for the time, 1 for the point, 6 digits and the Z. That
  // puts the point at index 19.
  ASSERT_EQ(stamp.size(), 27u);
  // Skips the 8 characters of "service." in the file name to reach the 10 of the date.
  EXPECT_EQ(stamp.substr(0, 10), today_file_name().substr(8, 10));
  EXPECT_EQ(stamp.back(), 'Z');
  EXPECT_EQ(stamp[19], '.');

  const auto second = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_EQ(second["level"], "WARN");
  EXPECT_EQ(second["target"], "velnor_sql");
  EXPECT_EQ(second["fields"].dump(), R"({"message":"slow statement","elapsed_ms":1500})");

  // A second installation in the same process is dropped silently.
  TempDir other;
  LogGuard again = init_logging(other.path());
  log::error("velnor_sync_server", "to the first logger, already released");
  EXPECT_EQ(read_file(other.path() / "logs" / today_file_name()), "");
}

}  // namespace
}  // namespace velnor::main
