/*
 * Registers the running executable as a service and removes it again. Installing builds one
 * definition from the program path and the data directory and applies it to a service that opens
 * or to a newly created one, so a repeated install ends in the same state as a first one. Removing
 * asks a service that is not stopped to stop, waits a bounded time and then deletes it.
 */
#include "windows/service_install.h"

#include <chrono>
#include <optional>
#include <thread>

#include "platform/process.h"
#include "platform/service_manager.h"

namespace velnor::windows {

namespace platform = velnor::platform;

namespace {

constexpr const char* kDescription = "岚序自建同步服务器：加密同步、账号管理和自动备份。";
// The rights that removal uses and no more: delete, send the stop, query the state.
constexpr std::uint32_t kRemovalAccess =
    platform::DELETE | platform::SERVICE_STOP | platform::SERVICE_QUERY_STATUS;
// 100 polls of 200 ms bound the wait at about 20 seconds.
constexpr int kStopPolls = 100;
constexpr std::chrono::milliseconds kStopPollInterval{200};

platform::ServiceConfig service_definition(const std::filesystem::path& program,
                                           const std::filesystem::path& data_dir) {
  platform::ServiceConfig config;
  config.display_name = kDisplayName;
  config.service_type = platform::SERVICE_WIN32_OWN_PROCESS;
  config.start_type = platform::SERVICE_AUTO_START;
  config.error_control = platform::SERVICE_ERROR_NORMAL;
  // The service manager starts the program with this text alone, so the data directory has to be
  // part of it.
  config.command_line =
      platform::service_command_line(program, {"--data-dir", data_dir.string(), "service"});
  return config;
}

// Restart 10 s after the first failure and 30 s after every later one; a day without failures
// resets the count.
platform::FailureActions failure_actions() {
  using Type = platform::FailureAction::Type;
  return {86400, {{Type::restart, 10000}, {Type::restart, 30000}}};
}

platform::Service open_or_create(const platform::ServiceManager& manager,
                                 const platform::ServiceConfig& config) {
  std::optional<platform::Service> service;
  try {
    service.emplace(manager.open_service(kServiceName, platform::SERVICE_ALL_ACCESS));
  } catch (const std::exception&) {
    // Whatever kept it from opening, creating it is the answer; its error is the one reported.
    return manager.create_service(kServiceName, config);
  }
  service->change_config(config);
  // `*service` is an lvalue, so without the move the return would ask for a copy of the handle.
  return std::move(*service);
}

}  // namespace

void install_service(const std::filesystem::path& data_dir) {
  const auto manager = platform::ServiceManager::connect(platform::SC_MANAGER_CONNECT |
                                                         platform::SC_MANAGER_CREATE_SERVICE);
  const std::filesystem::path program = platform::current_program_path();
  const platform::ServiceConfig config = service_definition(program, data_dir);
  platform::Service service = open_or_create(manager, config);
  service.set_description(kDescription);
  service.set_failure_actions(failure_actions());
  // A running service keeps its old command line until it is restarted.
  if (service.query_status().current_state == platform::SERVICE_RUNNING) return;
  service.start();
}

void uninstall_service() {
  const auto manager = platform::ServiceManager::connect(platform::SC_MANAGER_CONNECT);
  platform::Service service = manager.open_service(kServiceName, kRemovalAccess);
  if (service.query_status().current_state != platform::SERVICE_STOPPED) {
    service.control_stop();
    for (int poll = 0; poll < kStopPolls; ++poll) {
      // The state is read before sleeping, so a service that stops at once costs no wait.
      if (service.query_status().current_state == platform::SERVICE_STOPPED) break;
      std::this_thread::sleep_for(kStopPollInterval);
    }
  }
  // Windows only marks a service for deletion here; it disappears once it has stopped and its open
  // handles are closed.
  service.remove();
}

}  // namespace velnor::windows
