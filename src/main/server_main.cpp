#include "main/server_main.h"

#include "backup/commands.h"
#include "common/error.h"
#include "common/runtime.h"
#include "main/check.h"
#include "main/cli.h"
#include "main/error_report.h"
#include "main/logging.h"
#include "main/run.h"
#include "setup/init_command.h"
#include "platform/access.h"
#include "windows/service_entry.h"
#include "windows/service_install.h"
#include "windows/tray.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace velnor::main {

namespace asio = boost::asio;

namespace {

// Runs the task that `make_task` builds for a new runtime, with the serving process's logger
// when asked. Every thread started for the command is joined before this returns: the
// runtime's, the database workers' and the log writer.
template <class MakeTask>
void run_on_runtime(const std::filesystem::path& data_dir, bool with_logging,
                    MakeTask make_task) {
  std::optional<LogGuard> log_guard;
  if (with_logging) log_guard.emplace(init_logging(data_dir));
  std::exception_ptr failure;
  {
    // Gone before the log writer: its last tasks may still log.
    common::Runtime runtime;
    try {
      runtime.block_on(make_task(runtime));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  log_guard.reset();  // flush the queued lines and join the writer
  if (failure) std::rethrow_exception(failure);
}

// What the service entry runs, from this module, which sits above it.
windows::ServiceProgram service_program() {
  return {
      [](int argc, const char* const* argv) {
        auto parsed = read_cli(argc, argv, std::cout, std::cerr);
        if (const int* status = std::get_if<int>(&parsed)) std::exit(*status);
        return absolute_data_dir(std::get<Cli>(std::move(parsed)).data_dir);
      },
      [](const std::filesystem::path& data_dir) -> std::shared_ptr<void> {
        return std::make_shared<LogGuard>(init_logging(data_dir));
      },
      [](std::filesystem::path data_dir, common::ShutdownSignal shutdown,
         std::vector<asio::any_io_executor> workers) {
        return run_server(std::move(data_dir), std::move(shutdown), std::move(workers));
      },
  };
}

// The command's exit status (only the service's can be other than 0); a failure throws.
int dispatch(const Cli& cli) {
  const auto& dir = cli.data_dir;
  const Command command = cli.command.value_or(Run{});
  int status = 0;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Run>) {
          run_on_runtime(dir, true, [&](common::Runtime& runtime) {
            return run_server(dir, wait_ctrl_c(), runtime.worker_executors());
          });
        } else if constexpr (std::is_same_v<C, Init>) {
          run_on_runtime(dir, false,
                         [&](common::Runtime&) { return setup::init_command(dir, c); });
        } else if constexpr (std::is_same_v<C, Check>) {
          run_on_runtime(dir, false, [&](common::Runtime&) { return check_command(dir); });
        } else if constexpr (std::is_same_v<C, Backup>) {
          run_on_runtime(dir, false, [&](common::Runtime&) { return backup::backup_command(dir); });
        } else if constexpr (std::is_same_v<C, Restore>) {
          run_on_runtime(dir, false, [&](common::Runtime&) {
            return backup::restore_command(dir, {c.file, c.database, c.database_url_env});
          });
        } else if constexpr (std::is_same_v<C, InstallService>) {
          windows::install_service(dir);
        } else if constexpr (std::is_same_v<C, UninstallService>) {
          windows::uninstall_service();
        } else if constexpr (std::is_same_v<C, Service>) {
          status = windows::run_service_dispatcher(service_program());
        } else {
          static_assert(std::is_same_v<C, Tray>);
          windows::run_tray(dir);
        }
      },
      command);
  return status;
}

}  // namespace

std::filesystem::path absolute_data_dir(const std::filesystem::path& path) {
  if (path.empty()) throw common::Error("cannot make an empty path absolute");
  auto full = std::filesystem::absolute(path).lexically_normal();
  // "/srv/data/.." normalises to "/srv/"; the directory is "/srv".
  if (!full.has_filename() && full != full.root_path()) full = full.parent_path();
  return full;
}

int server_main(int argc, const char* const* argv) {
  auto parsed = read_cli(argc, argv, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  Cli cli = std::get<Cli>(std::move(parsed));
  platform::make_new_files_private();
  try {
    cli.data_dir = absolute_data_dir(cli.data_dir);
    return dispatch(cli);
  } catch (...) {
    std::cout.flush();
    std::cerr << error_report(std::current_exception()) << std::flush;
    return 1;
  }
}

}  // namespace velnor::main
