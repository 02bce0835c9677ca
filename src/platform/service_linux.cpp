/*
 * Builds a shell script that restarts the installed service and launches it detached from the
 * caller.
 */
#include "platform/service.h"

#include <fmt/format.h>

#include "common/error.h"

namespace velnor::platform {

// `systemctl` completes the bare service name to the .service unit, so both placeholders reach the
// same unit.
std::string service_restart_script() {
  return fmt::format(
      "if systemctl cat {0} >/dev/null 2>&1; then sleep 2; systemctl --no-block restart {1}; fi",
      kServiceUnit, kServiceName);
}

void schedule_service_restart(const ProgramSearch& search) {
  const auto shell = find_program("sh", search);
  if (!shell) throw common::Error("sh not found");
  spawn_unwatched(*shell, {"-c", service_restart_script()});
}

}  // namespace velnor::platform
