/*
 * Drives the periodic upkeep of the server: each pass copies the configuration, decides whether a
 * backup is due, and then runs two retention deletes. The backup is only started here and runs as
 * a job of its own, so the deletes do not wait for it. The time of the last attempt lives in the
 * loop's coroutine, while the age of the newest backup is read from disk on every pass.
 * MaintenanceTask wraps the loop with a strand, a cancellation signal and an end notification, all
 * shared with the completion handler or the posted abort.
 */
#include "backup/maintenance.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "backup/jobs.h"
#include "backup/listing.h"
#include "common/log.h"
#include "common/runtime.h"
#include "db/error.h"
#include "security/text.h"

namespace velnor::backup {

namespace asio = boost::asio;

namespace {

constexpr auto kInterval = std::chrono::seconds(60);
constexpr std::int64_t kRetryGap = 3600;
constexpr std::string_view kTarget = "velnor_sync_server::backup";

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) {
    // An overflowing product is negative exactly when the signs differ, which picks the limit to
    // clamp to.
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    // Subtracting a positive b can only overflow downwards, and a negative b only upwards.
    return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// The `created` of the newest backup; none when the listing fails or is empty.
std::optional<std::int64_t> newest_backup(const std::filesystem::path& data_dir) {
  try {
    const auto entries = list_backups(data_dir);
    // The list is sorted newest first, so the front entry decides. A time too large for the signed
    // type is treated as no backup.
    if (entries.empty() ||
        entries.front().created > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(entries.front().created);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool backup_due(const config::Config& config, std::int64_t now, std::optional<std::int64_t> newest,
                std::int64_t last_attempt) {
  if (!config.backup_enabled) return false;
  // The hours are clamped before the cast so that a huge unsigned setting cannot turn negative. 24
  // hours give 86400 seconds: a backup 86399 seconds old is not due, one second later it is.
  const std::int64_t period = saturating_mul(
      static_cast<std::int64_t>(std::min<std::uint64_t>(config.backup_hours,
                                                        std::numeric_limits<std::int64_t>::max())),
      3600);
  // Without a known backup the newest counts as exactly one period old, which makes the first test
  // pass. The retry gap is then the only brake.
  const std::int64_t newest_time = newest.value_or(saturating_sub(now, period));
  return saturating_sub(now, newest_time) >= period &&
         saturating_sub(now, last_attempt) >= kRetryGap;
}

// Only database errors are logged and dropped, so one failed delete does not stop the next. Any
// other exception leaves the loop and ends the task. The failure text is a view and must outlive
// the call, as the literals passed here do.
asio::awaitable<void> retention_delete(api::AppState& state, std::string sql, std::int64_t cutoff,
                                       std::string_view failure) {
  try {
    co_await state.pool.execute(std::move(sql), cutoff);
  } catch (const db::DbError& e) {
    common::log::warn(kTarget, failure, {{"error", e.what()}});
  }
}

}  // namespace

asio::awaitable<void> run_maintenance_loop(std::shared_ptr<api::AppState> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::int64_t last_attempt = 0;
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next_tick);
    co_await timer.async_wait(asio::use_awaitable);
    // Advances from the planned time rather than from now, so passes do not drift. If the pass at
    // 0 s takes 150 s, those planned for 60 and 120 run at once and the next waits for 180.
    next_tick += kInterval;

    config::Config config;
    {
      auto running = co_await state->config.read();
      config = *running;
    }
    const std::int64_t now = security::now_unix();
    if (backup_due(config, now, newest_backup(state->data_dir), last_attempt)) {
      // Set before the start and whatever its answer, so a refused start also uses up the hour.
      last_attempt = now;
      co_await start_backup(state);
    }
    // Named: g++ 12 destroys class temporaries of a co_await expression twice.
    std::string events_sql = "DELETE FROM vn_events WHERE at<$1";
    std::string sessions_sql = "DELETE FROM vn_sessions WHERE expires<$1";
    const std::int64_t audit_cutoff = saturating_sub(now, saturating_mul(config.audit_days, 86400));
    co_await retention_delete(*state, std::move(events_sql), audit_cutoff, "audit retention failed");
    co_await retention_delete(*state, std::move(sessions_sql), now, "session retention failed");
  }
}

MaintenanceTask MaintenanceTask::spawn(std::shared_ptr<api::AppState> state,
                                       const asio::any_io_executor& executor) {
  Strand strand = asio::make_strand(common::shared_executor(executor));
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto ended = std::make_shared<common::Notification>();
  // The handler keeps the signal alive for as long as the task runs.
  auto done = [signal, ended](std::exception_ptr error) {
    // Comes before the error is looked at, so waiters are released however the loop ended.
    ended->notify();
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      // This is the normal end after abort, so it is not logged as a failure.
      if (e.code() == asio::error::operation_aborted) return;
      common::log::error(kTarget, "maintenance loop failed", {{"error", e.what()}});
    } catch (const std::exception& e) {
      common::log::error(kTarget, "maintenance loop failed", {{"error", e.what()}});
    }
  };
  asio::co_spawn(strand, run_maintenance_loop(std::move(state)),
                 asio::bind_cancellation_slot(signal->slot(), std::move(done)));
  return MaintenanceTask(std::move(strand), std::move(signal), std::move(ended));
}

void MaintenanceTask::abort() {
  // A cancellation signal is not thread-safe, so emitting goes through the strand the loop runs
  // on. The lambda holds its own reference, which keeps the signal valid if the handle is gone by
  // then.
  asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

// The coroutine reaches the notification through this handle, so the handle must stay alive until
// the wait is over.
asio::awaitable<void> MaintenanceTask::ended() { co_await ended_->wait(); }

}  // namespace velnor::backup
