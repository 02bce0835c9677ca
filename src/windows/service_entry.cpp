#include "windows/service_entry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "common/error.h"
#include "common/log.h"
#include "common/runtime.h"
#include "common/shutdown.h"
#include "platform/process.h"
#include "platform/service_dispatcher.h"
#include "windows/service_install.h"

namespace velnor::windows {

namespace platform = velnor::platform;
namespace log = common::log;

namespace {

void report(platform::ServiceStatusHandle* handle, std::uint32_t state, std::uint32_t exit_code) {
  platform::ServiceStatus status;
  status.service_type = platform::SERVICE_WIN32_OWN_PROCESS;
  status.current_state = state;
  status.controls_accepted = platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN;
  status.win32_exit_code = exit_code;
  platform::set_service_status(handle, status);  // a failed report changes nothing here
}

// The process's own command line, read again.
std::filesystem::path own_data_dir(const ServiceProgram& program) {
  const std::vector<std::string> args = platform::own_command_line();
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return program.parse_data_dir(static_cast<int>(args.size()), argv.data());
}

boost::asio::awaitable<void> fire_on_stop(StopReceiver receiver,
                                          common::ShutdownSignal::Fire fire) {
  co_await wait_service_stop(std::move(receiver));
  fire();
}

// Logging, the runtime and the server; the log writer is handed back for the caller to close.
void run(const ServiceProgram& program, const std::filesystem::path& data_dir,
         StopReceiver receiver, std::shared_ptr<void>& log_writer) {
  log_writer = program.init_logging(data_dir);
  common::Runtime runtime;
  // The stop request, awaited on the runtime from the start, fires the server's signal. The
  // wait is cancelled before the runtime goes: a sender dropped later must find no waiter.
  common::ShutdownSignal shutdown;
  auto strand = boost::asio::make_strand(runtime.io());
  boost::asio::cancellation_signal cancel;
  auto waited = boost::asio::co_spawn(
      strand, fire_on_stop(std::move(receiver), [shutdown]() mutable { shutdown.fire(); }),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  std::exception_ptr failure;
  try {
    runtime.block_on(program.run_server(data_dir, shutdown, runtime.worker_executors()));
  } catch (...) {
    failure = std::current_exception();
  }
  boost::asio::post(strand, [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
  try {
    waited.get();
  } catch (...) {
  }
  runtime.shutdown();
  if (failure) std::rethrow_exception(failure);
}

std::string error_text(std::exception_ptr error) {
  std::string text;
  for (const std::string& message : common::error_chain(error)) {
    if (!text.empty()) text += ": ";
    text += message;
  }
  return text;
}

}  // namespace

int run_service_dispatcher(const ServiceProgram& program) {
  return platform::start_service_ctrl_dispatcher(
      {kServiceName, [&program](std::vector<std::string> args) {
         service_main(program, std::move(args));
       }});
}

void service_main(const ServiceProgram& program, std::vector<std::string> args) {
  args.clear();  // the start arguments are not used
  const std::filesystem::path data_dir = own_data_dir(program);
  auto [sender, receiver] = make_stop_signal();
  // The handler's slot; only the dispatcher's thread touches it once it is registered.
  auto slot = std::make_shared<std::optional<StopSender>>(std::move(sender));
  platform::ServiceStatusHandle* handle = platform::register_service_ctrl_handler(
      kServiceName, [slot](std::uint32_t control, std::uint32_t event_type, void* data) {
        return handle_service_control(*slot, control, event_type, data);
      });
  if (handle == nullptr) return;
  report(handle, platform::SERVICE_RUNNING, 0);

  std::shared_ptr<void> log_writer;
  std::exception_ptr failure;
  try {
    run(program, data_dir, std::move(receiver), log_writer);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::string text = error_text(failure);
    log::error("velnor_sync_server::windows", "service stopped with error", {{"error", text}});
    // Standard error goes to the service manager's journal: it says why the service stopped
    // also when the log files could not be set up.
    std::cerr << "Error: " << text << "\n" << std::flush;
  }
  log_writer.reset();
  report(handle, platform::SERVICE_STOPPED, failure ? 1 : 0);
}

std::uint32_t handle_service_control(std::optional<StopSender>& slot, std::uint32_t control,
                                     std::uint32_t, void*) {
  switch (control) {
    case platform::SERVICE_CONTROL_STOP:
    case platform::SERVICE_CONTROL_SHUTDOWN:
      if (slot) {
        StopSender sender = std::move(*slot);
        slot.reset();
        sender.send();
      }
      return platform::NO_ERROR;
    case platform::SERVICE_CONTROL_INTERROGATE:
      return platform::NO_ERROR;
    default:
      return platform::ERROR_CALL_NOT_IMPLEMENTED;
  }
}

boost::asio::awaitable<void> wait_service_stop(StopReceiver receiver) { co_await receiver.recv(); }

}  // namespace velnor::windows
