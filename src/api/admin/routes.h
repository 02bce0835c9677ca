// The handlers of the administration routes, the rows of admin.cpp's route tables.
//
// Each runs in the request's coroutine, throws ApiError for a refusal and lets unexpected
// failures through (internal_error). Account routes find the account id, exactly as written
// in the path, in `context.rest`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/context.h"
#include "http/response.h"

namespace velnor::api::admin {

boost::asio::awaitable<http::Response> status_route(RequestContext& context);
boost::asio::awaitable<http::Response> settings_route(RequestContext& context);

boost::asio::awaitable<http::Response> list_users_route(RequestContext& context);
boost::asio::awaitable<http::Response> create_user_route(RequestContext& context);
boost::asio::awaitable<http::Response> update_user_route(RequestContext& context);
boost::asio::awaitable<http::Response> delete_user_route(RequestContext& context);
boost::asio::awaitable<http::Response> revoke_route(RequestContext& context);
boost::asio::awaitable<http::Response> reset_vault_route(RequestContext& context);
boost::asio::awaitable<http::Response> devices_route(RequestContext& context);

boost::asio::awaitable<http::Response> events_route(RequestContext& context);

boost::asio::awaitable<http::Response> tls_import_route(RequestContext& context);
boost::asio::awaitable<http::Response> tls_self_signed_route(RequestContext& context);

boost::asio::awaitable<http::Response> restart_route(RequestContext& context);

// Writes the audit event of an admin route through write_audit_event: the administrator's id
// and session device, `action`, empty namespace, `status`, generation and bytes 0, `detail`.
boost::asio::awaitable<void> write_admin_event(RequestContext& context, std::string action,
                                               std::int64_t status, std::string detail = {});

}  // namespace velnor::api::admin
