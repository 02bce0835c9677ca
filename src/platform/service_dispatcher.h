// The inside of a service process: the dispatcher that runs the service's entry, the control
// handler the entry registers, and the status reports it sends, with the names and values a
// Windows service manager uses.
//
// Here the manager is systemd, which starts the unit's main process with SYSTEMD_EXEC_PID set
// to that process's id; INVOCATION_ID alone is inherited by every child, so it is not enough.
// SIGTERM is the Stop request: its handler is installed when the dispatcher starts, so a stop
// is remembered whenever it comes and delivered once a control handler is registered. Status
// reports go to the datagram socket NOTIFY_SOCKET names: RUNNING as "READY=1", STOPPED as
// "STOPPING=1"; systemd reads the result from the exit status, which the dispatcher returns.
//
// One dispatcher per process. The handler is called on the dispatcher's thread, one request
// at a time; set_service_status is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager.h"

namespace velnor::platform {

inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;

inline constexpr std::uint32_t NO_ERROR = 0;
inline constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;

// The service's entry: takes the start arguments (the service name first).
using ServiceMainFunction = std::function<void(std::vector<std::string> args)>;

// A control request: control code, event type, event data; returns a result code.
using HandlerFunction =
    std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type, void* data)>;

struct ServiceTableEntry {
  std::string name;
  ServiceMainFunction main;
};

// Runs `entry.main` on a thread of its own and delivers control requests to the registered
// handler on the calling thread until the entry has returned. Returns the process's exit
// status: the exit code of the last STOPPED report, 0 without one. Fails, running nothing,
// when the process was not started by the service manager as the service's main process.
int start_service_ctrl_dispatcher(const ServiceTableEntry& entry);

struct ServiceStatusHandle;

// Registers `handler` for the service `name` of the running dispatcher. nullptr when there is
// no dispatcher or it serves another name.
ServiceStatusHandle* register_service_ctrl_handler(std::string_view name, HandlerFunction handler);

// Reports `status` (RUNNING or STOPPED) to the service manager. False when it was not sent.
bool set_service_status(ServiceStatusHandle* handle, const ServiceStatus& status);

}  // namespace velnor::platform
