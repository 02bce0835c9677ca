// restart_service: schedules a restart of the installed service, which the running server
// cannot do from inside the service it runs in: a child shell outlives the server, waits 2
// seconds so the answer still goes out, then asks the service manager (see
// platform/service.h). Without an installed service the child ends without effect.
// Synchronous (it only starts a process); thread-safe.
#pragma once

#include "platform/process.h"

namespace velnor::api::admin {

// Starts the child with `sh` found by `search`. When it cannot be started: logs "request
// failed" with the cause and throws the 500 ApiError of internal_error.
void restart_service(const platform::ProgramSearch& search);
// The same with this process's search (its own folder, /usr/bin, /bin, then PATH).
void restart_service();

}  // namespace velnor::api::admin
