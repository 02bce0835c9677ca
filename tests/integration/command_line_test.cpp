// The command line of the real binary: usage errors, help, version, the data directory and
// the error report of failed commands.
#include "support/program.h"
#include "support/files.h"

#include <gtest/gtest.h>

namespace velnor::test {
namespace {

namespace fs = std::filesystem;

class CommandLine : public ::testing::Test {
 protected:
  // ProgramData points into the test's own directory, so the default data directory is known.
  Outcome run(std::vector<std::string> args, fs::path cwd = {}) {
    Launch launch;
    launch.args = std::move(args);
    launch.env = {{"ProgramData", (dir_.path() / "pd").string()}, {"VELNOR_LOG", std::nullopt}};
    launch.cwd = std::move(cwd);
    return run_server_program(launch);
  }
  fs::path default_dir() const { return dir_.path() / "pd" / "VelNorSync"; }

  TempDir dir_;
};

TEST_F(CommandLine, UsageErrorsExitWithTwoAndRunNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"ru"},      {"Run"},        {"CHECK"},         {"--bogus"},   {"check", "--bogus"},
      {"-x"},      {"--data-dir"}, {"restore"},       {"init", "--database"},
      {"backup", "extra"}, {"run", "check"}, {"help", "nope"},
  };
  for (const auto& args : cases) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 2) << args.front();
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("error: ")) << o.err;
    EXPECT_NE(o.err.find("\n\nUsage: velnor-sync-server"), std::string::npos) << o.err;
  }
  EXPECT_FALSE(fs::exists(default_dir()));
}

TEST_F(CommandLine, ReportsAnUnknownWordWithTheProgramUsage) {
  const Outcome o = run({"ru"});
  EXPECT_EQ(o.err,
            "error: The following argument was not expected: ru\n\n"
            "Usage: velnor-sync-server [OPTIONS] [COMMAND]\n\n"
            "For more information, try '--help'.\n");
}

TEST_F(CommandLine, ReportsAMissingFileWithTheRestoreUsage) {
  const Outcome o = run({"restore", "--database", "postgres"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "error: FILE is required\n\n"
            "Usage: velnor-sync-server restore [OPTIONS] <FILE>\n\n"
            "For more information, try '--help'.\n");
}

TEST_F(CommandLine, PrintsTheVersion) {
  for (const char* flag : {"--version", "-V"}) {
    const Outcome o = run({flag});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "velnor-sync-server 0.1.1\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(CommandLine, PrintsTheProgramHelp) {
  const std::string expected =
      "岚序独立同步服务（自托管版）\n"
      "\n"
      "Usage: velnor-sync-server [OPTIONS] [COMMAND]\n"
      "\n"
      "Commands:\n"
      "  run                Start HTTP service; unconfigured instances open a local setup "
      "wizard on port 8788\n"
      "  init               Initialize a fresh instance. Password is read from stdin, never an "
      "argument\n"
      "  check\n"
      "  backup\n"
      "  restore            Restore a portable backup into a NEW data directory / EMPTY "
      "PostgreSQL database\n"
      "  install-service\n"
      "  uninstall-service\n"
      "  service\n"
      "  tray\n"
      "  help               Print this message or the help of the given subcommand(s)\n"
      "\n"
      "Options:\n"
      "      --data-dir <DATA_DIR>  [default: " +
      default_dir().string() +
      "]\n"
      "  -h, --help                 Print help\n"
      "  -V, --version              Print version\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(CommandLine, PrintsTheHelpOfACommandWord) {
  const std::string init_help =
      "Initialize a fresh instance. Password is read from stdin, never an argument\n"
      "\n"
      "Usage: velnor-sync-server init [OPTIONS]\n"
      "\n"
      "Options:\n"
      "      --database <DATABASE>                  [default: sqlite]\n"
      "      --database-url-env <DATABASE_URL_ENV>  [default: VELNOR_DATABASE_URL]\n"
      "      --listen <LISTEN>                      [default: 127.0.0.1:8787]\n"
      "      --public-url <PUBLIC_URL>              [default: http://127.0.0.1:8787]\n"
      "      --admin <ADMIN>                        [default: admin]\n"
      "      --data-dir <DATA_DIR>                  [default: " +
      default_dir().string() +
      "]\n"
      "  -h, --help                                 Print help\n";
  const std::string restore_help =
      "Restore a portable backup into a NEW data directory / EMPTY PostgreSQL database\n"
      "\n"
      "Usage: velnor-sync-server restore [OPTIONS] <FILE>\n"
      "\n"
      "Arguments:\n"
      "  <FILE>\n"
      "\n"
      "Options:\n"
      "      --database <DATABASE>                  [default: sqlite]\n"
      "      --database-url-env <DATABASE_URL_ENV>  [default: VELNOR_DATABASE_URL]\n"
      "      --data-dir <DATA_DIR>                  [default: " +
      default_dir().string() +
      "]\n"
      "  -h, --help                                 Print help\n";
  const std::string check_help =
      "Usage: velnor-sync-server check [OPTIONS]\n"
      "\n"
      "Options:\n"
      "      --data-dir <DATA_DIR>  [default: " +
      default_dir().string() +
      "]\n"
      "  -h, --help                 Print help\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"init", "--help"}, init_help},       {{"help", "init"}, init_help},
      {{"restore", "-h"}, restore_help},     {{"help", "restore"}, restore_help},
      {{"check", "--help"}, check_help},     {{"help", "check"}, check_help},
  };
  for (const auto& [args, expected] : cases) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 0) << args[0] << " " << args[1];
    EXPECT_EQ(o.out, expected) << args[0] << " " << args[1];
  }
}

TEST_F(CommandLine, CommandsNotBuiltInFailWithAReport) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"init"}, "init"},
      {{"backup"}, "backup"},
      {{"restore", "some.vnbak"}, "restore"},
      {{"install-service"}, "install-service"},
      {{"uninstall-service"}, "uninstall-service"},
      {{"service"}, "service"},
      {{"tray"}, "tray"},
  };
  for (const auto& [args, word] : cases) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 1) << word;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: the command " + word + " is not available in this build\n");
  }
}

TEST_F(CommandLine, CommandsOtherThanRunCreateNoLogs) {
  const fs::path data = dir_.path() / "data";
  fs::create_directory(data);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init"}, {"check"}, {"backup"}, {"restore", "x.vnbak"}}) {
    std::vector<std::string> with_dir{"--data-dir", data.string()};
    with_dir.insert(with_dir.end(), args.begin(), args.end());
    EXPECT_EQ(run(with_dir).status, 1) << args[0];
    EXPECT_FALSE(fs::exists(data / "logs")) << args[0];
  }
}

TEST_F(CommandLine, RunSetsUpLoggingFirst) {
  const fs::path data = dir_.path() / "fresh" / "data";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--data-dir", data.string()},
                                               {"run", "--data-dir", data.string()}}) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: No such file or directory\n");  // no config.json yet
    EXPECT_TRUE(fs::is_directory(data / "logs"));
    EXPECT_EQ(fs::status(data / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(data / "logs")) {
      EXPECT_TRUE(entry.path().filename().string().starts_with("service."));
      ++files;
    }
    EXPECT_EQ(files, 1u);
  }
}

TEST_F(CommandLine, RunWithoutADataDirUsesTheDefault) {
  const Outcome o = run({});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(fs::is_directory(default_dir() / "logs"));
}

TEST_F(CommandLine, ALoggingFailureEndsRunWithAReport) {
  const fs::path file = dir_.path() / "file";
  write_file(file, "not a directory\n");
  const Outcome o = run({"--data-dir", file.string(), "run"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("Error: ")) << o.err;
  EXPECT_EQ(o.err.find("not available"), std::string::npos) << o.err;
}

TEST_F(CommandLine, AnEmptyDataDirIsAnError) {
  const Outcome o = run({"--data-dir", "", "check"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: cannot make an empty path absolute\n");
}

}  // namespace
}  // namespace velnor::test
