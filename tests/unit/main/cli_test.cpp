/*
 * Checks how a server command line becomes either a filled-in Cli or an exit code, and how a data
 * directory is made absolute. Each ReadCli test goes through parse, which captures both output
 * streams in memory, so the result, the normal output and the error output of one call can be
 * checked together. An int in the variant means the call ended in printed text: 0 after help or
 * version, 2 after a usage error. The AbsoluteDataDir tests call their function directly and take
 * the working directory of the test process as their base.
 */
#include "main/cli.h"

#include "main/server_main.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace velnor::main {
namespace {

struct Parsed {
  std::variant<Cli, int> result;
  std::string out;
  std::string err;
};

Parsed parse(std::vector<const char*> args) {
  // Slot 0 holds the program name, as in a real argv, so callers list only what follows it. The
  // vector is taken by value, which leaves the caller's case tables unchanged.
  args.insert(args.begin(), "/usr/bin/velnor-sync-server");
  std::ostringstream out, err;
  // No null pointer follows the last argument here, so the count is the only end mark.
  auto result = read_cli(static_cast<int>(args.size()), args.data(), out, err);
  return {std::move(result), out.str(), err.str()};
}

TEST(ReadCli, NoCommandWordMeansNone) {
  const auto p = parse({"--data-dir", "/srv/d"});
  const Cli& cli = std::get<Cli>(p.result);
  EXPECT_EQ(cli.data_dir, "/srv/d");
  EXPECT_FALSE(cli.command.has_value());
}

TEST(ReadCli, SelectsEachCommandWord) {
  // The number is the position of the command's type in the variant, so inserting or reordering
  // alternatives shifts these values. Position 4, restore, is checked after the loop because it
  // needs a file argument.
  const std::pair<const char*, std::size_t> cases[] = {
      {"run", 0},     {"init", 1},    {"check", 2}, {"backup", 3},
      {"install-service", 5}, {"uninstall-service", 6}, {"service", 7}, {"tray", 8},
  };
  for (const auto& [word, index] : cases) {
    const auto p = parse({word});
    ASSERT_TRUE(std::holds_alternative<Cli>(p.result)) << word << ": " << p.err;
    EXPECT_EQ(std::get<Cli>(p.result).command->index(), index) << word;
  }
  const auto p = parse({"restore", "b.vnbak"});
  EXPECT_EQ(std::get<Cli>(p.result).command->index(), 4u);
}

TEST(ReadCli, AcceptsDataDirBeforeAndAfterTheWord) {
  for (const auto& args : {std::vector<const char*>{"--data-dir", "/d", "check"},
                           std::vector<const char*>{"check", "--data-dir", "/d"},
                           std::vector<const char*>{"check", "--data-dir=/d"}}) {
    const auto p = parse(args);
    ASSERT_TRUE(std::holds_alternative<Cli>(p.result)) << p.err;
    EXPECT_EQ(std::get<Cli>(p.result).data_dir, "/d");
  }
}

TEST(ReadCli, FillsInitDefaultsAndValues) {
  // Init is copied out, so it outlives the temporary Parsed. If parsing gave an exit code instead,
  // std::get throws and the test fails.
  const Init defaults = std::get<Init>(*std::get<Cli>(parse({"init"}).result).command);
  EXPECT_EQ(defaults.database, "sqlite");
  EXPECT_EQ(defaults.database_url_env, "VELNOR_DATABASE_URL");
  EXPECT_EQ(defaults.listen, "127.0.0.1:8787");
  EXPECT_EQ(defaults.public_url, "http://127.0.0.1:8787");
  EXPECT_EQ(defaults.admin, "admin");

  const Init given = std::get<Init>(*std::get<Cli>(
      parse({"init", "--database", "postgres", "--database-url-env", "PG", "--listen",
             "[::1]:9000", "--public-url", "https://sync.example", "--admin", "root"})
          .result)
                                         .command);
  EXPECT_EQ(given.database, "postgres");
  EXPECT_EQ(given.database_url_env, "PG");
  EXPECT_EQ(given.listen, "[::1]:9000");
  EXPECT_EQ(given.public_url, "https://sync.example");
  EXPECT_EQ(given.admin, "root");
}

TEST(ReadCli, FillsRestoreValues) {
  const Restore r = std::get<Restore>(
      *std::get<Cli>(parse({"restore", "../b.vnbak", "--database", "postgres"}).result).command);
  // The path stays as typed, with its leading "..", and is not resolved during parsing.
  EXPECT_EQ(r.file, "../b.vnbak");
  EXPECT_EQ(r.database, "postgres");
  EXPECT_EQ(r.database_url_env, "VELNOR_DATABASE_URL");
}

TEST(ReadCli, UsageErrorsExitWithTwo) {
  // Command words must match exactly: neither the prefix "ru" nor another letter case is accepted.
  // The other cases cover unknown options, options without their value, a missing file, surplus
  // words and an unknown help topic.
  const std::vector<std::vector<const char*>> cases = {
      {"ru"},          {"Run"},          {"RUN"},           {"--bogus"},
      {"run", "--x"},  {"--data-dir"},   {"restore"},       {"init", "--admin"},
      {"check", "extra"}, {"run", "check"}, {"help", "nope"}, {"-v"},
  };
  for (const auto& args : cases) {
    const auto p = parse(args);
    ASSERT_TRUE(std::holds_alternative<int>(p.result)) << args.front();
    EXPECT_EQ(std::get<int>(p.result), 2) << args.front();
    EXPECT_TRUE(p.out.empty());
    EXPECT_TRUE(p.err.starts_with("error: ")) << p.err;
    EXPECT_NE(p.err.find("\nUsage: velnor-sync-server"), std::string::npos) << p.err;
  }
}

TEST(ReadCli, PrintsVersion) {
  for (const char* flag : {"-V", "--version"}) {
    const auto p = parse({flag});
    EXPECT_EQ(std::get<int>(p.result), 0);
    EXPECT_EQ(p.out, "velnor-sync-server 0.1.1\n");
  }
}

TEST(ReadCli, VersionIsAnOptionOfTheProgramOnly) {
  // The whole error text is compared, because the usage line must be that of the chosen command,
  // including <FILE> for restore.
  const std::pair<std::vector<const char*>, std::string> cases[] = {
      {{"check", "-V"},
       "error: The following argument was not expected: -V\n\n"
       "Usage: velnor-sync-server check [OPTIONS]\n\n"
       "For more information, try '--help'.\n"},
      {{"restore", "b.vnbak", "--version"},
       "error: The following argument was not expected: --version\n\n"
       "Usage: velnor-sync-server restore [OPTIONS] <FILE>\n\n"
       "For more information, try '--help'.\n"},
      {{"run", "--version"},
       "error: The following argument was not expected: --version\n\n"
       "Usage: velnor-sync-server run [OPTIONS]\n\n"
       "For more information, try '--help'.\n"},
  };
  for (const auto& [args, err] : cases) {
    const auto p = parse(args);
    ASSERT_TRUE(std::holds_alternative<int>(p.result)) << args.front();
    EXPECT_EQ(std::get<int>(p.result), 2) << args.front();
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, err);
  }
  // Ahead of the command word the flag still belongs to the program, so the version is printed and
  // the result is 0 rather than a Cli.
  const auto before = parse({"-V", "check"});
  EXPECT_EQ(std::get<int>(before.result), 0);
  EXPECT_EQ(before.out, "velnor-sync-server 0.1.1\n");
}

TEST(ReadCli, HelpWordMatchesHelpFlag) {
  const std::pair<std::vector<const char*>, std::vector<const char*>> cases[] = {
      {{"help"}, {"--help"}},
      {{"help", "restore"}, {"restore", "--help"}},
      {{"help", "init"}, {"init", "-h"}},
  };
  for (const auto& [word, flag] : cases) {
    const auto a = parse(word);
    const auto b = parse(flag);
    EXPECT_EQ(std::get<int>(a.result), 0);
    EXPECT_EQ(std::get<int>(b.result), 0);
    EXPECT_EQ(a.out, b.out);
    // Without this check, two equally empty outputs would pass the comparison above.
    EXPECT_FALSE(a.out.empty());
  }
}

TEST(AbsoluteDataDir, ResolvesAgainstTheCurrentDirectory) {
  const auto cwd = std::filesystem::current_path();
  EXPECT_EQ(absolute_data_dir("data"), cwd / "data");
  EXPECT_EQ(absolute_data_dir("./a/../b/./c"), cwd / "b" / "c");
  EXPECT_EQ(absolute_data_dir("/srv/x/../y"), "/srv/y");
  // Plain normalization of "a/b/.." leaves "a/", and path comparison counts a trailing slash as an
  // extra empty element. This case and the next therefore pass only if that slash is dropped,
  // while the root below keeps its own.
  EXPECT_EQ(absolute_data_dir("a/b/.."), cwd / "a");
  EXPECT_EQ(absolute_data_dir("a/"), cwd / "a");
  EXPECT_EQ(absolute_data_dir("/"), "/");
}

TEST(AbsoluteDataDir, RefusesAnEmptyPath) {
  try {
    absolute_data_dir("");
    // FAIL records the failure and returns from the test, so the handler is reached only by an
    // exception from the call.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "cannot make an empty path absolute");
  }
}

}  // namespace
}  // namespace velnor::main
