/*
 * Turns service operations into edits of a unit file and calls to `systemctl`. A ServiceManager
 * finds the program and the unit folder once and copies both into each Service it hands out.
 * Definition changes read the current unit text, edit it as a systemd::UnitFile and pass it to
 * `write_unit`, which replaces the file and makes systemd reload. Starting, stopping and querying
 * leave the file alone. Nothing is cached between calls, so each one works on what is on disk or
 * what systemd reports at that moment.
 */
#include "platform/service_manager.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/error.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/systemd_unit.h"

namespace velnor::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultUnitDir = "/etc/systemd/system";

fs::path unit_dir() {
  const char* dir = std::getenv("VELNOR_SYSTEMD_UNIT_DIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path(kDefaultUnitDir);
}

// `systemctl` ends its output with a newline; without this "active\n" would match no state name.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// Returns standard output on exit status 0. Otherwise the error carries the whole call, for
// example "systemctl start x.service failed with exit status 5: ..." with the trimmed standard
// error at the end.
std::string systemctl(const fs::path& program, const std::vector<std::string>& args) {
  ProgramResult result = run_program(program, args);
  if (result.status == 0) return result.out;
  std::string call = "systemctl";
  for (const std::string& a : args) call += " " + a;
  std::string message = call + " failed with exit status " + std::to_string(result.status);
  const std::string err = trimmed(result.err);
  if (!err.empty()) message += ": " + err;
  throw common::Error(message);
}

void require_writable(const fs::path& dir) {
  if (::access(dir.c_str(), W_OK) != 0) throw std::system_error(errno, std::system_category());
}

// Rights that change what is installed, as opposed to querying, starting and stopping.
constexpr std::uint32_t kQueryAndControl = SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP;

// "failed" counts as stopped, because no process is left running. A state outside this list throws
// instead of being mapped to a near match.
std::uint32_t state_of(const std::string& active_state) {
  if (active_state == "active" || active_state == "reloading") return SERVICE_RUNNING;
  if (active_state == "activating") return SERVICE_START_PENDING;
  if (active_state == "deactivating") return SERVICE_STOP_PENDING;
  if (active_state == "inactive" || active_state == "failed") return SERVICE_STOPPED;
  throw common::Error("unexpected service state \"" + active_state + "\"");
}

}  // namespace

// Quotes each word separately, so the spaces added here are the only ones that split arguments.
std::string service_command_line(const fs::path& program, const std::vector<std::string>& args) {
  std::string line = systemd::quote_exec_word(program.string());
  for (const std::string& a : args) line += " " + systemd::quote_exec_word(a);
  return line;
}

Service::Service(fs::path systemctl, fs::path unit_dir, std::string name)
    : systemctl_(std::move(systemctl)), unit_dir_(std::move(unit_dir)), name_(std::move(name)) {}

fs::path Service::unit_path() const { return unit_dir_ / unit_name(); }

std::string Service::unit_name() const { return name_ + ".service"; }

// Writes a sibling file and then puts it in place of the unit, so systemd never reads a
// half-written one. The ".tmp" ending is no unit type, so systemd does not take the sibling for a
// unit. When the reload fails this throws, but the new file is already in place.
void Service::write_unit(const std::string& text) {
  fs::path temp = unit_path();
  temp += ".tmp";
  {
    std::error_code ignored;
    // Clears what an interrupted earlier write may have left under this name.
    fs::remove(temp, ignored);
    NewFile file(temp);
    file.write_all(text);
    // The contents must reach the disk before the file takes the unit's name, or a crash could
    // leave an empty unit there.
    file.sync();
    file.close();
  }
  try {
    replace_file(temp, unit_path());
  } catch (...) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
  systemctl(systemctl_, {"daemon-reload"});
}

void Service::change_config(const ServiceConfig& config) {
  configure(read_file(unit_path()), config);
}

// Writes the display name into Description, so a description set earlier is lost and
// `set_description` has to come after this call.
void Service::configure(std::string_view existing, const ServiceConfig& config) {
  if (config.service_type != SERVICE_WIN32_OWN_PROCESS)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  systemd::UnitFile unit(existing);
  unit.set("Unit", "Description", config.display_name);
  // A listen address on the LAN exists only once the network is up; binding it earlier fails
  // with exit status 1, which is not restarted.
  unit.add_to_list("Unit", "Wants", "network-online.target");
  unit.add_to_list("Unit", "After", "network-online.target");
  unit.set("Service", "Type", "notify");
  unit.set("Service", "ExecStart", config.command_line);
  unit.set("Service", "TimeoutStopSec", "infinity");
  const bool automatic = config.start_type == SERVICE_AUTO_START;
  if (automatic) unit.set("Install", "WantedBy", "multi-user.target");
  // The unit must be written and loaded before it is enabled, because `enable` reads the WantedBy=
  // line to know which links to create.
  write_unit(unit.text());
  systemctl(systemctl_, {"-q", automatic ? "enable" : "disable", unit_name()});
}

void Service::set_description(std::string_view description) {
  systemd::UnitFile unit(read_file(unit_path()));
  unit.set("Unit", "Description", description);
  write_unit(unit.text());
}

// Looks only at the first action; an empty list or a first action of type none turns restarts off
// and leaves RestartSec= as it was.
void Service::set_failure_actions(const FailureActions& actions) {
  systemd::UnitFile unit(read_file(unit_path()));
  const bool restarts =
      !actions.actions.empty() && actions.actions.front().type == FailureAction::Type::restart;
  unit.set("Service", "Restart", restarts ? "on-abnormal" : "no");
  if (restarts) {
    const std::uint32_t ms = actions.actions.front().delay_ms;
    // Whole seconds are written as such: 5000 becomes "5s", 1500 becomes "1500ms" and 0 becomes
    // "0s".
    unit.set("Service", "RestartSec",
             ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms");
  }
  write_unit(unit.text());
}

// Fills in only the state; the other fields keep their defaults.
ServiceStatus Service::query_status() {
  const std::string state =
      trimmed(systemctl(systemctl_, {"show", "--property=ActiveState", "--value", unit_name()}));
  ServiceStatus status;
  status.current_state = state_of(state);
  return status;
}

void Service::start() { systemctl(systemctl_, {"start", unit_name()}); }

void Service::control_stop() { systemctl(systemctl_, {"stop", "--no-block", unit_name()}); }

// Disabling comes first, while the unit file still exists for `systemctl` to find. The final
// reload makes systemd notice that the file is gone.
void Service::remove() {
  systemctl(systemctl_, {"-q", "disable", unit_name()});
  std::error_code ec;
  fs::remove(unit_path(), ec);
  if (ec) throw std::system_error(ec);
  systemctl(systemctl_, {"daemon-reload"});
}

ServiceManager::ServiceManager(fs::path systemctl, fs::path unit_dir)
    : systemctl_(std::move(systemctl)), unit_dir_(std::move(unit_dir)) {}

ServiceManager ServiceManager::connect(std::uint32_t access) {
  auto program = find_on_path("systemctl");
  if (!program) throw common::Error("systemctl was not found on PATH");
  fs::path dir = unit_dir();
  if ((access & SC_MANAGER_CREATE_SERVICE) != 0) require_writable(dir);
  return ServiceManager(std::move(*program), std::move(dir));
}

// Existence is checked before rights, so a missing service is reported as such even to a caller
// without write access. Start plus query (0x14) leaves no bits after the mask, while DELETE
// (0x10000) does and needs a writable folder.
Service ServiceManager::open_service(std::string_view name, std::uint32_t access) const {
  Service service(systemctl_, unit_dir_, std::string(name));
  std::error_code ec;
  if (!fs::is_regular_file(service.unit_path(), ec))
    throw common::Error("the service " + std::string(name) + " is not installed (no unit file " +
                        service.unit_path().string() + ")");
  if ((access & ~kQueryAndControl) != 0) require_writable(unit_dir_);
  return service;
}

Service ServiceManager::create_service(std::string_view name, const ServiceConfig& config) const {
  Service service(systemctl_, unit_dir_, std::string(name));
  require_writable(unit_dir_);
  // Starts from an empty text, so the unit holds just the keys `configure` sets.
  service.configure({}, config);
  return service;
}

}  // namespace velnor::platform
