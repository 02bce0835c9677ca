/*
 * Assembles the shared server state: the constructor moves its arguments in, notes the start time
 * and marks the backup as not running, and `create` hands the result out under shared ownership.
 */
#include "api/app_state.h"

namespace velnor::api {

AppState::AppState(db::DbPool pool, config::Config config, std::filesystem::path data_dir)
    : data_dir(std::move(data_dir)),
      started(std::chrono::steady_clock::now()),
      pool(std::move(pool)),
      config(std::move(config)),
      backup_status(nlohmann::json{{"running", false}}) {}

std::shared_ptr<AppState> AppState::create(db::DbPool pool, config::Config config,
                                           std::filesystem::path data_dir) {
  return std::make_shared<AppState>(std::move(pool), std::move(config), std::move(data_dir));
}

}  // namespace velnor::api
