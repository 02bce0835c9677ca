/*
 * Declares the command line as a CLI11 app whose options write straight into members of
 * CliCommand, then turns a parse into either a Cli or an exit status. The constructor defines the
 * words and options, read_cli runs the parse and deals with help, version and errors, and result()
 * copies the members into the alternative for the selected word. Before a successful parse those
 * members hold only defaults, so result() has to come after it.
 */
#include "main/cli.h"

#include "common/version.h"
#include "config/files.h"
#include "main/help.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace velnor::main {

namespace {

constexpr const char* kProgram = "velnor-sync-server";
constexpr const char* kVersion = common::kVersion;
constexpr const char* kDescription = "岚序独立同步服务（自托管版）";

const std::string& default_data_dir_text() {
  static const std::string text = config::default_data_dir().string();
  return text;
}

// CLI11 keeps a reference to `into`, which must therefore live as long as the app. The assignment
// supplies the value when the option is absent; default_str here only supplies the text that the
// help shows.
CLI::Option* add_text_option(CLI::App& app, const std::string& name, const std::string& value_name,
                             std::string& into, const std::string& default_value) {
  into = default_value;
  return app.add_option(name, into)->type_name(value_name)->default_str(default_value);
}

// The command word that a parse selected, innermost last (the program itself when none).
const CLI::App& selected(const CLI::App& app) {
  // Without an argument get_subcommands() returns the words met by the parse; with an empty
  // filter, as further down, it returns all that are defined.
  const CLI::App* current = &app;
  while (!current->get_subcommands().empty()) current = current->get_subcommands().front();
  return *current;
}

// -V and --version belong to the program only. Without these hidden flags, fallthrough would
// hand them from a command word to the program, which would print the version.
void refuse_version_flag(CLI::App& word) {
  for (const char* name : {"-V", "--version"}) {
    // ExtrasError is a ParseError, so `run -V` ends in read_cli as a usage error with status 2.
    // The empty group keeps the flag out of the help.
    word.add_flag_callback(name, [name] { throw CLI::ExtrasError(std::vector<std::string>{name}); })
        ->group("");
  }
}

int usage_error(const CLI::App& failed_in, const std::string& message, std::ostream& err) {
  err << "error: " << message << "\n\n"
      << usage_line(failed_in) << "\n\nFor more information, try '--help'.\n";
  return 2;
}

}  // namespace

CliCommand::CliCommand() : app_(std::make_unique<CLI::App>(kDescription, kProgram)) {
  CLI::App& app = *app_;
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string(kProgram) + " " + kVersion, "Print version");
  // Subcommands inherit fallthrough, which lets --data-dir follow the command word.
  app.fallthrough();
  // The minimum of zero makes a call without a word valid, leaving Cli::command absent; the
  // maximum of one means result() finds at most one word selected.
  app.require_subcommand(0, 1);
  add_text_option(app, "--data-dir", "DATA_DIR", data_dir_, default_data_dir_text());

  app.add_subcommand("run",
                     "Start HTTP service; unconfigured instances open a local setup wizard on port "
                     "8788");
  CLI::App* init = app.add_subcommand(
      "init", "Initialize a fresh instance. Password is read from stdin, never an argument");
  add_text_option(*init, "--database", "DATABASE", init_.database, "sqlite");
  add_text_option(*init, "--database-url-env", "DATABASE_URL_ENV", init_.database_url_env,
                  "VELNOR_DATABASE_URL");
  add_text_option(*init, "--listen", "LISTEN", init_.listen, "127.0.0.1:8787");
  add_text_option(*init, "--public-url", "PUBLIC_URL", init_.public_url, "http://127.0.0.1:8787");
  add_text_option(*init, "--admin", "ADMIN", init_.admin, "admin");
  app.add_subcommand("check");
  app.add_subcommand("backup");
  CLI::App* restore = app.add_subcommand(
      "restore", "Restore a portable backup into a NEW data directory / EMPTY PostgreSQL database");
  restore->add_option("FILE", restore_file_)->type_name("FILE")->required();
  add_text_option(*restore, "--database", "DATABASE", restore_.database, "sqlite");
  add_text_option(*restore, "--database-url-env", "DATABASE_URL_ENV", restore_.database_url_env,
                  "VELNOR_DATABASE_URL");
  app.add_subcommand("install-service");
  app.add_subcommand("uninstall-service");
  app.add_subcommand("service");
  app.add_subcommand("tray");
  CLI::App* help =
      app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("COMMAND", help_topic_)->type_name("COMMAND");
  // Has to follow the last add_subcommand, or a word added later would miss the flags.
  for (CLI::App* word : app.get_subcommands({})) refuse_version_flag(*word);
}

CliCommand::~CliCommand() = default;

Cli CliCommand::result() const {
  Cli cli{data_dir_, std::nullopt};
  const CLI::App& app = *app_;
  const auto got = [&](const char* word) { return app.got_subcommand(word); };
  if (got("run")) cli.command = Run{};
  if (got("init")) cli.command = init_;
  if (got("check")) cli.command = Check{};
  if (got("backup")) cli.command = Backup{};
  if (got("restore")) {
    // FILE is parsed into a separate string, so the path is filled in on a copy; restore_ stays as
    // parsed and result() can be called again.
    Restore restore = restore_;
    restore.file = restore_file_;
    cli.command = std::move(restore);
  }
  if (got("install-service")) cli.command = InstallService{};
  if (got("uninstall-service")) cli.command = UninstallService{};
  if (got("service")) cli.command = Service{};
  if (got("tray")) cli.command = Tray{};
  return cli;
}

std::unique_ptr<CliCommand> build_cli_command() { return std::make_unique<CliCommand>(); }

std::variant<Cli, int> read_cli(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err) {
  auto command = build_cli_command();
  CLI::App& app = command->app();
  try {
    // The help and version exceptions derive from ParseError too, so its handler must come last;
    // otherwise --help would end as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << help_text(selected(app));
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage_error(selected(app), e.what(), err);
  }
  // Handled before result(), since Command has no alternative for help. The topic must equal a
  // defined word exactly: `help restore` prints that word's help with status 0, and an unknown
  // topic gives status 2.
  if (app.got_subcommand("help")) {
    const std::string& topic = command->help_topic();
    if (topic.empty()) {
      out << help_text(app);
      return 0;
    }
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->get_name() == topic) {
        out << help_text(*sub);
        return 0;
      }
    }
    return usage_error(app, "unrecognized subcommand '" + topic + "'", err);
  }
  return command->result();
}

}  // namespace velnor::main
