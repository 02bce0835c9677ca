// The command line of velnor-sync-server: its definition and the parsed result `Cli`.
//
// `build_cli_command` describes the program (global --data-dir, nine command words, help and
// version); `read_cli` parses with it and writes help, version and usage errors itself.
// Thread-compatible: parse from one thread at a time.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "setup/init_command.h"

namespace CLI {
class App;
}

namespace velnor::main {

struct Run {};
using Init = setup::InitOptions;
struct Check {};
struct Backup {};
struct Restore {
  std::filesystem::path file;  // as typed, not made absolute
  std::string database;
  std::string database_url_env;
};
struct InstallService {};
struct UninstallService {};
struct Service {};
struct Tray {};

// One alternative per command word, in the order the help lists them.
using Command =
    std::variant<Run, Init, Check, Backup, Restore, InstallService, UninstallService, Service, Tray>;

struct Cli {
  std::filesystem::path data_dir;  // made absolute by server_main before any command sees it
  std::optional<Command> command;  // absent: no command word, which means run
};

// The command-line definition and the storage its options write into.
class CliCommand {
 public:
  CliCommand();
  ~CliCommand();
  CliCommand(const CliCommand&) = delete;
  CliCommand& operator=(const CliCommand&) = delete;

  CLI::App& app() { return *app_; }
  // The values of the last successful parse.
  Cli result() const;
  // The command word named after `help`, empty when there was none.
  const std::string& help_topic() const { return help_topic_; }

 private:
  std::unique_ptr<CLI::App> app_;
  std::string data_dir_;
  Init init_;
  Restore restore_;
  std::string restore_file_;
  std::string help_topic_;
};

// The definition; the default of --data-dir is default_data_dir, computed once per process.
std::unique_ptr<CliCommand> build_cli_command();

// Parses `argv` (argv[0] is the program's path); the one parser of the program's command line. Returns the Cli, or the exit status when the
// parse ended with help or version (0, text on `out`) or a usage error (2, message and usage
// line on `err`).
std::variant<Cli, int> read_cli(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err);

}  // namespace velnor::main
