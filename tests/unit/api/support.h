// Test support for the api module: running a coroutine to its end, requests built in memory,
// an AppState without a database, and the log lines the process emitted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/app_state.h"
#include "common/runtime.h"
#include "http/request.h"
#include "http/response.h"

namespace velnor::api::test {

namespace asio = boost::asio;

// Runs `task` on a one-thread runtime (so the task runs on an implicit strand) and returns its
// result.
template <class T>
T run(asio::awaitable<T> task) {
  common::Runtime runtime(1);
  return runtime.block_on(std::move(task));
}

http::Request make_request(std::string method, std::string target, http::Headers headers = {},
                           std::string body = {},
                           std::optional<asio::ip::tcp::endpoint> peer = std::nullopt);

// A state over a pool that is not open (every database call fails).
std::shared_ptr<AppState> state_without_database(config::Config config = {});

// Installs (once per process) a logger passing the server's INFO events and collecting them.
void capture_logs();
// The lines collected so far, and forgets them.
std::vector<std::string> take_log_lines();

}  // namespace velnor::api::test
