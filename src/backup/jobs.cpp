/*
 * Runs backups one at a time in the background and lets a shutdown wait until none is left. Two
 * pieces of shared state carry the hand-over: the status object says that a job exists, and the
 * backup lock says that one is at work. start_backup sets the status before it spawns backup_job,
 * and the job takes the lock first and replaces the status while still holding it.
 * wait_for_backup_jobs relies on that order: when it holds the lock itself, a status that still
 * says running belongs to a job that has yet to get the lock.
 */
#include "backup/jobs.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "api/audit.h"
#include "backup/writer.h"
#include "common/log.h"
#include "common/runtime.h"
#include "security/text.h"

namespace velnor::backup {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "velnor_sync_server::backup";

// Rethrows to reach the text, since an exception_ptr gives no direct access to its exception. The
// pointer must not be null.
std::string outermost_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The last path component as text (the writer's names are ASCII).
std::string file_name_of(const std::filesystem::path& path) { return path.filename().string(); }

// An empty path means failure: "success" becomes false and the fixed status text takes the place
// of the file name, while the cause itself is left to the log.
nlohmann::json finished_shape(const std::optional<std::filesystem::path>& written) {
  nlohmann::json status = {{"running", false},
                           {"success", written.has_value()},
                           {"finished", security::now_unix()}};
  if (written) {
    status["file"] = file_name_of(*written);
  } else {
    status["error"] = kBackupFailedStatus;
  }
  return status;
}

}  // namespace

asio::awaitable<bool> start_backup(std::shared_ptr<api::AppState> state) {
  {
    // The test and the change share one write guard, so two simultaneous callers cannot both find
    // no job running. The block ends the guard before the job is spawned.
    auto status = co_await state->backup_status.write();
    const auto running = status->find("running");
    if (running != status->end() && *running == true) co_return false;
    *status = {{"running", true}, {"started", security::now_unix()}};
  }
  // The job compresses on its own thread of the runtime, never on a connection's worker.
  const auto executor = common::shared_executor(co_await asio::this_coro::executor);
  asio::co_spawn(executor, backup_job(std::move(state)), asio::detached);
  co_return true;
}

asio::awaitable<void> backup_job(std::shared_ptr<api::AppState> state) {
  // Held until the coroutine ends, so the audit event is also done with before a waiting shutdown
  // gets the lock.
  const common::Mutex::Guard held = co_await state->backup_lock.lock();
  // An internal fault (rather than a writer error) still ends the running shape.
  std::optional<nlohmann::json> result;
  bool faulted = false;
  try {
    config::Config config;
    {
      auto running = co_await state->config.read();
      config = *running;
    }
    std::optional<std::filesystem::path> written;
    std::exception_ptr failed;
    try {
      written = co_await write_backup(state->data_dir, std::move(config));
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      const std::string message = outermost_message(failed);
      common::log::error(kTarget, "backup failed", {{"error", message}});
    }
    result = finished_shape(written);
    {
      auto status = co_await state->backup_status.write();
      *status = *result;
    }
    // Named first: g++ 12 destroys class temporaries of a co_await expression twice.
    std::string action(api::audit::kBackup);
    std::string detail(written ? "" : api::audit::kBackupFailedDetail);
    const std::int64_t code = written ? 200 : 500;
    std::string user_id, device_id, namespace_;
    try {
      co_await api::write_audit_event(*state, std::move(user_id), std::move(device_id),
                                      std::move(action), std::move(namespace_), code, 0, 0,
                                      std::move(detail));
    } catch (...) {
      // write_audit_event has logged the failure; the recorded status stands.
    }
  } catch (...) {
    // An empty result means the fault came before a final status was built. C++ forbids co_await
    // inside a handler, so only a flag is set here and the status is replaced after the block.
    faulted = !result;
    if (faulted) {
      const std::string message = outermost_message(std::current_exception());
      common::log::error(kTarget, "backup failed", {{"error", message}});
    }
  }
  if (faulted) {
    auto status = co_await state->backup_status.write();
    *status = finished_shape(std::nullopt);
  }
}

asio::awaitable<common::Mutex::Guard> wait_for_backup_jobs(api::AppState& state) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    common::Mutex::Guard held = co_await state.backup_lock.lock();
    bool running = false;
    {
      auto status = co_await state.backup_status.read();
      running = status->value("running", false);
    }
    if (!running) co_return held;
    // A job is spawned and has yet to ask for the lock: give it the lock's queue.
    held.unlock();
    // The pause keeps this loop from spinning while the spawned job makes its way to the lock.
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace velnor::backup
