// The maintenance loop of a running server: once a minute it starts a scheduled backup when
// one is due, deletes audit events older than `audit_days` and deletes expired sessions.
//
// A backup is due when `backup_enabled` is set, the newest backup (or none) is at least
// `backup_hours` old, and the loop's last decision that one was due lies at least an hour back
// (so a failing backup is retried at most hourly). The first pass runs at once; missed ticks
// are caught up one after another. Nothing of the loop's state is saved.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <memory>

#include "api/app_state.h"
#include "common/notification.h"

namespace velnor::backup {

// Never returns; ends only when its task is cancelled.
boost::asio::awaitable<void> run_maintenance_loop(std::shared_ptr<api::AppState> state);

// The loop running as a task of its own; thread-safe.
class MaintenanceTask {
 public:
  // Spawns run_maintenance_loop on a strand of the runtime's shared executor.
  static MaintenanceTask spawn(std::shared_ptr<api::AppState> state,
                               const boost::asio::any_io_executor& executor);

  // Cancels the task at its next wait; does not wait for it. Dropping the handle without
  // abort leaves the task running.
  void abort();

  // Completes once the task has ended. A shutdown waits for it after abort: a task between
  // two waits may still start a backup job.
  boost::asio::awaitable<void> ended();

 private:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  MaintenanceTask(Strand strand, std::shared_ptr<boost::asio::cancellation_signal> signal,
                  std::shared_ptr<common::Notification> ended)
      : strand_(std::move(strand)), signal_(std::move(signal)), ended_(std::move(ended)) {}

  Strand strand_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  std::shared_ptr<common::Notification> ended_;
};

}  // namespace velnor::backup
