// The three password entry points: console login, client login and public registration.
//
// `handle_password_entry` runs, in order: the per-address rate
// limit (429), one hashing permit tried without waiting (503), the body (at most 16384
// bytes), then the login or the registration. The permit is held until the answer is built.
// Every failed login costs one full password verification and writes one `login` audit row
// with status 401. Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "api/context.h"
#include "db/records.h"
#include "http/response.h"

namespace velnor::api {

// The route of POST "/admin/api/login" (console login), "/api/v1/auth/login" (client login)
// and "/api/v1/auth/register" (registration), reached after the origin check and before
// authentication; the view's path tells which.
boost::asio::awaitable<http::Response> handle_password_entry(RequestContext& context);

// Whether a login whose password matched may go on: there is an account, it is "active", and
// at the console (`console`) its role is "admin".
bool login_allowed(const std::optional<db::User>& account, bool console);

}  // namespace velnor::api
