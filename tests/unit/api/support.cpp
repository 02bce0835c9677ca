/*
 * Builds requests and a state without a database in memory, and gathers the process's log output.
 * The logger callback appends to one shared vector under a mutex, and taking the lines empties it.
 */
#include "support.h"

#include <mutex>

#include "api/dispatch.h"
#include "common/log.h"

namespace velnor::api::test {

namespace log = common::log;

namespace {

std::mutex lines_mutex;
std::vector<std::string> lines;  // guarded by lines_mutex

}  // namespace

http::Request make_request(std::string method, std::string target, http::Headers headers,
                           std::string body, std::optional<asio::ip::tcp::endpoint> peer) {
  return http::Request(std::move(method), std::move(target), std::move(headers), std::move(peer),
                       std::move(body));
}

std::shared_ptr<AppState> state_without_database(config::Config config) {
  return AppState::create(db::DbPool(), std::move(config), std::filesystem::temp_directory_path());
}

void capture_logs() {
  // Initialising a static local runs once even when threads race here, so later calls install
  // nothing and drop no collected lines.
  static const bool installed = log::install(*log::Filter::parse("velnor_sync_server=info"),
                                             [](std::string line) {
                                               std::lock_guard lock(lines_mutex);
                                               lines.push_back(std::move(line));
                                             });
  (void)installed;
}

std::vector<std::string> take_log_lines() {
  std::lock_guard lock(lines_mutex);
  // The exchange happens under the lock, so a line logged meanwhile lands in the next batch.
  return std::exchange(lines, {});
}

}  // namespace velnor::api::test
