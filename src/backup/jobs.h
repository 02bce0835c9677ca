// Backup jobs of a running server and the backup status they report.
//
// `start_backup` marks a backup as running in AppState::backup_status and spawns one detached
// `backup_job`, or refuses while a job is marked running. The job holds AppState::backup_lock
// for its whole run (so jobs run one at a time and a clean shutdown waits for it), writes the
// backup with write_backup from a copy of the configuration, records the result as the new
// status, logs a failure and writes one "backup" audit event.
//
// Status shapes (the whole object is replaced at every change):
//   idle {"running": false}           running {"running": true, "started": T}
//   succeeded {"file": NAME, "finished": T, "running": false, "success": true}
//   failed {"error": "备份失败，请查看服务日志", "finished": T, "running": false, "success": false}
// Lock order: backup_lock, then config (read, for the copy), then backup_status (write, for
// the replacement); none is held across I/O except backup_lock. Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "api/app_state.h"

namespace velnor::backup {

inline constexpr std::string_view kBackupFailedStatus = "备份失败，请查看服务日志";

// True when a job was started (on the runtime's shared executor), false when one is already
// marked running. Never fails; does no backup work itself.
boost::asio::awaitable<bool> start_backup(std::shared_ptr<api::AppState> state);

// The body of the job that start_backup spawns.
boost::asio::awaitable<void> backup_job(std::shared_ptr<api::AppState> state);

// Takes backup_lock once no job is left, for a shutdown that closes the pool next. A job is
// spawned before it takes the lock, so one that is marked running without holding it yet is
// waited for as well.
boost::asio::awaitable<common::Mutex::Guard> wait_for_backup_jobs(api::AppState& state);

}  // namespace velnor::backup
