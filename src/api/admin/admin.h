// handle_admin: the dispatcher of the administration API under "/admin/api/".
//
// Reached only for an authenticated administrator who passed the gate (role "admin"; for a
// method other than GET the `x-velnor-admin` header "1"); never for POST "/admin/api/login".
// No administration route is served yet: every method and path answers 404 "管理接口不存在".
// One call per request; `request` still holds its unread body.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>

#include "api/app_state.h"
#include "db/records.h"
#include "http/request.h"
#include "http/response.h"

namespace velnor::api::admin {

// `path` is exactly as received; `query` the form-decoded parameters (a later value of a name
// replaces the earlier one). Throws ApiError for every refusal.
boost::asio::awaitable<http::Response> handle_admin(std::shared_ptr<AppState> state,
                                                    db::User user, db::Session session,
                                                    http::Request& request, std::string method,
                                                    std::string path,
                                                    std::map<std::string, std::string> query);

}  // namespace velnor::api::admin
