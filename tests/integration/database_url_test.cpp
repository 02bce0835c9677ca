// A PostgreSQL URL with a password that fails at one step or another of the open: check and
// run report the failure without the password, as written or decoded, and leave it in no file
// of the data directory.
#include "reserved_passwords.h"
#include "support/files.h"
#include "support/pg.h"
#include "support/program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velnor::test {
namespace {

namespace fs = std::filesystem;

// The password "Hunter2%21SecretX" (decoded "Hunter2!SecretX"): a text free of both halves
// holds neither form, nor a piece of either that a message cut off at the escape.
constexpr const char* kPassword = "Hunter2%21SecretX";
constexpr const char* kHalves[] = {"Hunter2", "SecretX"};

void expect_no_password(const std::string& text, const std::string& where) {
  for (const char* half : kHalves) {
    EXPECT_EQ(text.find(half), std::string::npos) << where << ": " << text;
  }
}

struct Case {
  std::string what;
  std::string url;
  std::string error;  // the beginning of check's report
};

std::vector<Case> cases() {
  const std::string pw = kPassword;
  std::vector<Case> list = {
      {"a bad escape in the password", "postgres://u:Hunter2%21Secret%zzX@127.0.0.1:5/db",
       "Error: invalid database URL: invalid percent-encoded token in the password\n"},
      {"a bad escape in a password parameter",
       "postgres://u@127.0.0.1:5/db?password=Hunter2%21Secret%zzX",
       "Error: invalid database URL: invalid percent-encoded token in query parameter 1\n"},
      {"a bad port", "postgres://u:" + pw + "@127.0.0.1:99999/db",
       "Error: invalid port number: \"99999\"\n"},
      {"an unknown option", "postgres://u:" + pw + "@127.0.0.1:5/db?nosuchoption=1",
       "Error: invalid database URL: invalid URI query parameter in query parameter 1\n"},
      {"a refused connection", "postgres://u:" + pw + "@127.0.0.1:1/db",
       "Error: connection to server at \"127.0.0.1\", port 1 failed: "},
      {"a host that does not resolve", "postgres://u:" + pw + "@nosuchhost.invalid/db",
       "Error: could not translate host name \"nosuchhost.invalid\" to address: "},
  };
  // The test server refuses what it does not have, in messages of its own.
  if (const auto base = pg_test_url()) {
    const auto at = base->find('@') + 1;
    const std::string server = base->substr(at, base->find('/', at) - at);  // host:port
    const std::string refused = "Error: connection to server at \"127.0.0.1\", port " +
                                server.substr(server.find(':') + 1) + " failed: FATAL:  ";
    list.push_back({"a role the server does not know",
                    "postgres://nosuchrole:" + pw + "@" + server + "/velnor_test",
                    refused + "role \"nosuchrole\" does not exist\n"});
    list.push_back({"a database the server does not have",
                    "postgres://postgres:" + pw + "@" + server + "/nosuchdatabase",
                    refused + "database \"nosuchdatabase\" does not exist\n"});
  } else if (in_ci()) {
    ADD_FAILURE() << "VELNOR_TEST_PG_URL is not set";
  }
  return list;
}

// Every file under `dir` but config.json (which holds the URL by design), as text.
std::vector<std::pair<fs::path, std::string>> files_but_config(const fs::path& dir) {
  std::vector<std::pair<fs::path, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path() == dir / "config.json") continue;
    files.emplace_back(entry.path(), read_file(entry.path()));
  }
  return files;
}

using ExpectClean = std::function<void(const std::string& text, const std::string& where)>;

// check and run on a data directory that opens PostgreSQL at `url`, with every log event on,
// so that the log files hold whatever the open logs. Both exit 1: check's report begins with
// `report` ("Error: ..."), and run's gives it as the cause of its own. `expect_clean` sees both
// commands' outputs and then every file of the directory.
void expect_refused(const std::string& url, const std::string& report,
                    const ExpectClean& expect_clean) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directory(data);
  auto config = default_config(8787);
  config["database"] = "postgres";
  config["database_url"] = url;
  write_file(data / "config.json", config.dump(2));
  for (const char* command : {"check", "run"}) {
    SCOPED_TRACE(command);
    Launch launch;
    launch.args = {"--data-dir", data.string(), command};
    launch.env = {{"ProgramData", (dir.path() / "pd").string()}, {"VELNOR_LOG", "trace"}};
    const Outcome o = run_server_program(launch);
    EXPECT_EQ(o.status, 1);
    if (std::string_view(command) == "check") {
      EXPECT_TRUE(o.err.starts_with(report)) << o.err;
    } else {
      EXPECT_TRUE(o.err.starts_with("Error: 打开服务数据库失败\n\nCaused by:\n    " +
                                    report.substr(std::string_view("Error: ").size())))
          << o.err;
    }
    expect_clean(o.out, "standard output");
    expect_clean(o.err, "standard error");
  }
  for (const auto& [path, text] : files_but_config(data)) expect_clean(text, path.string());
}

TEST(DatabasePassword, StaysOutOfTheReportsAndTheDataDirectory) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    expect_refused(c.url, c.error, expect_no_password);
  }
}

// A password with one reserved character, unescaped: a URL that libpq would divide elsewhere
// than meant is refused by the part at fault, and no report or log quotes a piece of it.
TEST(DatabasePassword, AReservedCharacterInItLeavesNoPieceInTheReportsOrTheLogs) {
  for (const ReservedPassword& c : reserved_passwords()) {
    SCOPED_TRACE(c.url);
    const std::string report =
        c.refusal.empty() ? "Error: connection to server at \"127.0.0.1\", port " : c.refusal;
    expect_refused(c.url, report, [&c](const std::string& text, const std::string& where) {
      expect_no_piece(text, c.password, where);
    });
  }
}

}  // namespace
}  // namespace velnor::test
