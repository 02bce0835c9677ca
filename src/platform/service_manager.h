// The service manager: installing, configuring, starting, stopping, querying and removing a
// service, with the names and values a Windows service manager uses.
//
// Here the manager is systemd. The service NAME is the unit NAME.service in the unit folder
// (/etc/systemd/system, or the folder named by VELNOR_SYSTEMD_UNIT_DIR); the unit file is
// written atomically by this layer and everything else goes through the `systemctl` program
// found on PATH. What the unit holds:
//   [Unit]    Description=  the display name, replaced by the description once it is set;
//             Wants= and After= network-online.target, added to what the unit lists
//   [Service] Type=notify (own process), ExecStart= the command line, TimeoutStopSec=infinity
//             (a stop may wait for a running backup), Restart=on-abnormal and RestartSec= the
//             first failure action's delay
//   [Install] WantedBy=multi-user.target, and the unit enabled, for the automatic start
// Lines of an existing unit that this layer does not set (User=, After=, ...) are kept, as an
// existing service keeps its account and dependencies.
//
// Every failure is an exception: a failing `systemctl` call is a common::Error naming the call
// and holding what it wrote to standard error; a file failure a std::system_error. Handles are
// plain values: they hold no system resource and are used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::platform {

// Service states.
inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;

// Access to the manager and to a service.
inline constexpr std::uint32_t SC_MANAGER_CONNECT = 0x1;
inline constexpr std::uint32_t SC_MANAGER_CREATE_SERVICE = 0x2;
inline constexpr std::uint32_t SERVICE_QUERY_STATUS = 0x4;
inline constexpr std::uint32_t SERVICE_START = 0x10;
inline constexpr std::uint32_t SERVICE_STOP = 0x20;
inline constexpr std::uint32_t DELETE = 0x10000;
inline constexpr std::uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// Definition values.
inline constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr std::uint32_t SERVICE_AUTO_START = 2;
inline constexpr std::uint32_t SERVICE_DEMAND_START = 3;
inline constexpr std::uint32_t SERVICE_ERROR_NORMAL = 1;

struct ServiceConfig {
  std::string display_name;
  std::uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;  // the only type this layer runs
  std::uint32_t start_type = SERVICE_DEMAND_START;
  std::uint32_t error_control = SERVICE_ERROR_NORMAL;
  std::string command_line;  // from service_command_line
};

// The command line the manager stores: `program` and `args`, each quoted as the manager's
// rules need when it holds more than plain characters. Here that is systemd's ExecStart=
// syntax: double quotes with C escapes, "$" written "$$" and "%" written "%%".
std::string service_command_line(const std::filesystem::path& program,
                                 const std::vector<std::string>& args);

struct FailureAction {
  enum class Type { none, restart };
  Type type = Type::none;
  std::uint32_t delay_ms = 0;
};

struct FailureActions {
  std::uint32_t reset_period_s = 0;
  std::vector<FailureAction> actions;  // the last one repeats for every later failure
};

struct ServiceStatus {
  std::uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  std::uint32_t current_state = SERVICE_STOPPED;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
};

class Service {
 public:
  // Replaces the definition; dependencies and account stay as they are.
  void change_config(const ServiceConfig& config);
  void set_description(std::string_view description);
  // systemd restarts after the first action's delay on a crash; it has no reset period and no
  // per-failure delays, so those are not kept.
  void set_failure_actions(const FailureActions& actions);
  ServiceStatus query_status();
  // Starts the service with no start arguments; fails when the manager cannot start it.
  void start();
  // Asks the service to stop and returns without waiting.
  void control_stop();
  // Removes the service. A running service goes on running until it stops.
  void remove();

  const std::string& name() const { return name_; }

 private:
  friend class ServiceManager;
  Service(std::filesystem::path systemctl, std::filesystem::path unit_dir, std::string name);

  // Sets the definition's keys on the unit text `existing`, writes and loads the unit, and
  // enables or disables it for the automatic start.
  void configure(std::string_view existing, const ServiceConfig& config);
  std::filesystem::path unit_path() const;
  std::string unit_name() const;
  void write_unit(const std::string& text);

  std::filesystem::path systemctl_;
  std::filesystem::path unit_dir_;
  std::string name_;
};

class ServiceManager {
 public:
  // Connects to the local manager. Fails when `systemctl` is not on PATH, or when `access`
  // asks to create services and the unit folder is not writable (EACCES).
  static ServiceManager connect(std::uint32_t access);

  // Opens an installed service. Fails when it is not installed, or when `access` asks for
  // more than querying, stopping and starting and the unit folder is not writable.
  Service open_service(std::string_view name, std::uint32_t access) const;
  // Installs a new service with `config`.
  Service create_service(std::string_view name, const ServiceConfig& config) const;

 private:
  ServiceManager(std::filesystem::path systemctl, std::filesystem::path unit_dir);

  std::filesystem::path systemctl_;
  std::filesystem::path unit_dir_;
};

}  // namespace velnor::platform
