// The steps of the dispatcher after the public routes and the origin check: the password entry
// points, authentication, the administration paths and the client routes.
//
// `handle_request` (api/dispatch.h) calls them in this order; each throws ApiError for a
// client-facing failure and lets any other exception through (answered by internal_error).
// They run in the request's coroutine; `request` still holds its unread body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/app_state.h"
#include "api/context.h"
#include "api/request_view.h"
#include "http/request.h"
#include "http/response.h"

namespace velnor::api {

// POST of "/admin/api/login" (console login), "/api/v1/auth/login" (client login) or
// "/api/v1/auth/register" (registration), reached after the origin check: rate limit, hashing
// permit, body, then the login or the registration.
boost::asio::awaitable<http::Response> handle_password_entry(std::shared_ptr<AppState> state,
                                                             const RequestView& view,
                                                             http::Request& request);

// The bearer token or the console cookie, its live session and the session's active account.
// Throws ApiError::unauthorized() when any of them is missing.
boost::asio::awaitable<Caller> authenticate(std::shared_ptr<AppState> state,
                                            const RequestView& view);

// A path under "/admin/api/" for an authenticated caller: the administrator gate, then
// `admin` (404 "管理接口不存在" without one).
boost::asio::awaitable<http::Response> handle_admin_path(std::shared_ptr<AppState> state,
                                                         const Caller& caller,
                                                         const RequestView& view,
                                                         http::Request& request,
                                                         const AdminHandler& admin);

// Every other path for an authenticated caller: the account, key-envelope and bundle routes,
// else 404 "接口不存在".
boost::asio::awaitable<http::Response> route_client(std::shared_ptr<AppState> state,
                                                    const Caller& caller, const RequestView& view,
                                                    http::Request& request);

}  // namespace velnor::api
