// AppState: the shared state of one running server.
//
// Created once per `run` after the database is open and shared by reference count between the
// request handlers, the maintenance loop, backup jobs and `run` itself. Every member is safe to
// use from any thread: `config` and `backup_status` behind asynchronous read-write locks,
// `rate_limits` behind a blocking mutex that is never held across a suspension point.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/rate_limit.h"
#include "common/mutex.h"
#include "common/rw_lock.h"
#include "api/generation.h"
#include "common/semaphore.h"
#include "config/config.h"
#include "db/pool.h"

namespace velnor::api {

struct AppState {
  // `AppState::new`: takes the opened pool, the validated configuration and the absolute data
  // directory; `started` is taken now.
  static std::shared_ptr<AppState> create(db::DbPool pool, config::Config config,
                                          std::filesystem::path data_dir);

  AppState(db::DbPool pool, config::Config config, std::filesystem::path data_dir);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path data_dir;
  const std::chrono::steady_clock::time_point started;
  db::DbPool pool;
  common::RwLock<config::Config> config;
  // Held by a backup job for its whole run; taken by `run` at shutdown.
  common::Mutex backup_lock;
  common::RwLock<nlohmann::json> backup_status;
  // Password hashing and verification: always tried, never awaited.
  common::TrySemaphore hash_permits{4};
  // Bundle requests: awaited in arrival order.
  common::Semaphore sync_permits{2};
  // Bytes of download answers not yet written to their connections, one permit per byte:
  // taken before the stored row is read, given back as the answer leaves.
  common::Semaphore download_room{kDownloadRoom};
  RateLimits rate_limits;
};

// One field of the running configuration as the last change left it, copied without waiting
// (a change being saved is not seen until it is done).
template <class M>
M read_config_field(const AppState& state, M config::Config::*field) {
  return state.config.latest([field](const config::Config& config) { return config.*field; });
}

}  // namespace velnor::api
