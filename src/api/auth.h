// Authentication of every request past the public routes, and the administration gate.
//
// A token is the rest of an `authorization` value that begins with "Bearer " exactly, else the
// `vnadmin` cookie of the first `cookie` field; it is looked up only when 32 to 256 bytes long,
// by its SHA-256 among unexpired sessions, and only for an active account. A session's `last_seen` is rewritten when it is
// more than 300 seconds old. Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "api/app_state.h"
#include "api/request_view.h"
#include "http/headers.h"

namespace velnor::api {

// The bearer token or the console cookie, its live session and the session's active account.
// Throws ApiError::unauthorized() when any of them is missing. `state` and `view` must outlive
// the call.
boost::asio::awaitable<Caller> authenticate(AppState& state, const RequestView& view);

// The administrator gate of every path under "/admin/api/": 403 "需要管理员权限" for a caller
// whose role is not "admin", then, for a method other than GET, 403 "管理请求缺少同源校验标记"
// unless `x-velnor-admin` is exactly "1".
void check_admin_gate(const Caller& caller, const RequestView& view);

// The token the request carries (a view into `headers`), before any length check; nothing
// when it carries none.
std::optional<std::string_view> find_token(const http::Headers& headers);

}  // namespace velnor::api
