/*
 * Answers the backup page by joining the backups found in the data directory with the shared job
 * status, and starts new jobs. The route wrappers only unpack the context: listing borrows the
 * state by reference, while starting passes on shared ownership.
 */
#include "api/admin/backups.h"

#include <vector>

#include "api/api_error.h"
#include "api/request_helpers.h"
#include "backup/jobs.h"
#include "backup/listing.h"

namespace velnor::api::admin {

namespace asio = boost::asio;

asio::awaitable<http::Response> list_backups_answer(AppState& state) {
  std::vector<backup::BackupEntry> entries;
  try {
    entries = backup::list_backups(state.data_dir);
  } catch (const std::exception& e) {
    throw internal_error(e);
  }
  nlohmann::json backups = nlohmann::json::array();
  for (const auto& entry : entries) backups.push_back(entry.to_json());
  nlohmann::json status;
  {
    // The inner scope releases the read guard as soon as the status is copied, so it is not held
    // while the response is built.
    auto held = co_await state.backup_status.read();
    status = *held;
  }
  co_return json_response({{"backups", std::move(backups)}, {"state", std::move(status)}});
}

asio::awaitable<http::Response> start_backup_answer(std::shared_ptr<AppState> state) {
  // A false result means that no job was started; otherwise the answer is 202, because the backup
  // has been accepted, not completed.
  const bool started = co_await backup::start_backup(std::move(state));
  if (!started) throw ApiError(409, "已有备份正在运行");
  co_return json_response({{"ok", true}}, 202);
}

asio::awaitable<http::Response> list_backups_route(RequestContext& context) {
  co_return co_await list_backups_answer(*context.state);
}

asio::awaitable<http::Response> start_backup_route(RequestContext& context) {
  co_return co_await start_backup_answer(context.state);
}

}  // namespace velnor::api::admin
