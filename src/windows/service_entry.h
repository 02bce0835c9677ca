// The service command: the service dispatcher, the service's entry `service_main`, its
// control handler and the stop signal it hands to the server as its shutdown.
//
// The main thread stays in the dispatcher, which calls `handle_service_control` for one
// request at a time; `service_main` runs on the dispatcher's own thread and blocks there
// while the server runs on its runtime. The stop signal is all they share.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/shutdown.h"
#include "windows/stop_signal.h"

namespace velnor::windows {

// What the service runs, from the program entry, which sits above this module.
struct ServiceProgram {
  // The data directory of the command line `argv`; ends the process when it does not parse.
  std::function<std::filesystem::path(int argc, const char* const* argv)> parse_data_dir;
  // Installs the logger of `data_dir`; releasing the result flushes and stops its writer.
  std::function<std::shared_ptr<void>(const std::filesystem::path& data_dir)> init_logging;
  // The run command's body with `shutdown` as its shutdown signal, serving on `workers`.
  std::function<boost::asio::awaitable<void>(
      std::filesystem::path data_dir, common::ShutdownSignal shutdown,
      std::vector<boost::asio::any_io_executor> workers)>
      run_server;
};

// Hands the calling thread to the service dispatcher for the service VelNorSyncServer with
// service_main as its entry; returns when the service has stopped, with the process's exit
// status (the STOPPED report's exit code). Fails when the process was not started by the
// service manager.
int run_service_dispatcher(const ServiceProgram& program);

// The service's entry: reports RUNNING, runs the server until the stop signal, reports
// STOPPED with exit code 1 when the run failed, else 0. The error of a failed run (logging
// that cannot be set up included) is logged and written to standard error. `args` are ignored.
void service_main(const ServiceProgram& program, std::vector<std::string> args);

// The control handler: Stop and Shutdown take the sender out of `slot` and send (nothing
// when it is empty), Interrogate does nothing; each answers NO_ERROR. Anything else answers
// ERROR_CALL_NOT_IMPLEMENTED.
std::uint32_t handle_service_control(std::optional<StopSender>& slot, std::uint32_t control,
                                     std::uint32_t event_type, void* event_data);

// The server's shutdown signal: completes when the stop is sent or its sender dropped.
boost::asio::awaitable<void> wait_service_stop(StopReceiver receiver);

}  // namespace velnor::windows
