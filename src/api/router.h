// The router of the main server: no routes of its own, every method and path goes to the
// catch-all handler `request_middleware`, which
//   forms the client address text, runs the dispatcher under a time limit (408 when it passes,
//   the dispatcher cancelled at its current wait), renders an error as its JSON answer,
//   inserts the five security headers (replacing any of the same name) and writes one INFO
//   "http" event (target velnor_sync_server::api: method, path without query, status,
//   elapsed_ms).
// It never fails: every outcome becomes a response. Thread-safe: the router may serve many
// requests at once; each call shares only the AppState handle.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/app_state.h"
#include "api/context.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"

namespace velnor::api {

inline constexpr std::chrono::steady_clock::duration kRequestTimeLimit = std::chrono::seconds(60);

// What the catch-all handler runs: `handle_request` in the server, a stand-in in tests. Throws
// ApiError for an answer of its own; any other exception is an unexpected failure.
using Dispatcher = std::function<boost::asio::awaitable<http::Response>(
    const std::shared_ptr<AppState>& state, std::string client, http::Request& request)>;

// handle_request with the administration routes behind `admin` (none: every administration
// path answers 404 "管理接口不存在").
Dispatcher make_dispatcher(AdminHandler admin = {});

// The handler the server serves: request_middleware over make_dispatcher(admin) with `limit`.
http::Handler build_router(std::shared_ptr<AppState> state, AdminHandler admin = {},
                           std::chrono::steady_clock::duration limit = kRequestTimeLimit);

// One request through `dispatcher` under `limit` (http::within_limit: the connection's own
// deadline when the request came over one). Must run on the executor the handler was started
// on; `request` must outlive the call.
boost::asio::awaitable<http::Response> request_middleware(
    std::shared_ptr<AppState> state, http::Request& request, Dispatcher dispatcher,
    std::chrono::steady_clock::duration limit = kRequestTimeLimit);

}  // namespace velnor::api
