// The administration routes of the backup page: GET "/admin/api/backups" lists the finished
// backups with the backup status, POST "/admin/api/backups" starts a backup at once.
//
// Each function is one route's body; the Route wrappers hand them the request's shared state.
// Thread-safe: calls share nothing but AppState.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "api/app_state.h"
#include "api/context.h"
#include "http/response.h"

namespace velnor::api::admin {

// 200 {"backups": [entries, newest first], "state": the backup status}; a listing failure is
// internal_error's 500.
boost::asio::awaitable<http::Response> list_backups_answer(AppState& state);

// 202 {"ok": true} once the job is spawned; 409 "已有备份正在运行" while one is marked running.
// Any body is ignored.
boost::asio::awaitable<http::Response> start_backup_answer(std::shared_ptr<AppState> state);

boost::asio::awaitable<http::Response> list_backups_route(RequestContext& context);
boost::asio::awaitable<http::Response> start_backup_route(RequestContext& context);

}  // namespace velnor::api::admin
