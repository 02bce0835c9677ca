// The installed service as the server program sees it from inside: its name, and a restart
// that a running server can ask for although the restart ends the server itself.
//
// On this platform the service is the systemd unit VelNorSyncServer.service, driven through
// `systemctl` found on the PATH. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/process.h"

namespace velnor::platform {

inline constexpr std::string_view kServiceName = "VelNorSyncServer";
inline constexpr std::string_view kServiceUnit = "VelNorSyncServer.service";

// The script of the restart: when systemd knows the unit, wait 2 seconds (the answer to the
// request that asked still goes out) and restart it without blocking, since stopping the
// service ends every process of its control group, the script's own included; else end.
std::string service_restart_script();

// Starts `sh -c` with that script, `sh` found by `search`, and returns without waiting.
// Throws common::Error "sh not found" when the search finds none, std::system_error when
// it cannot be started.
void schedule_service_restart(const ProgramSearch& search);

}  // namespace velnor::platform
