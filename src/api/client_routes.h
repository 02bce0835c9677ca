// The client routes of an authenticated caller, in one table: the account view, the device
// list and the removal of one device session, the password change, logout, session refresh,
// reading and writing the key envelope, and the bundle store (api/bundles.h).
//
// The key envelope lives in the caller's account row: `envelope` holds the compact JSON of
// {"kdf","nonce","wrapped_key"} (empty while there is none) and `key_generation` counts its
// writes. Writes of one account are serialised by the account row lock each takes first in
// its transaction. Safe to run from many requests at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/context.h"
#include "http/response.h"

namespace velnor::api {

// The answer of the client route that the view's method and path name, else 404 "接口不存在".
// A route that reads a body reads it from the context's request. Failures are thrown: ApiError
// for the client's answers, anything else for `internal_error`.
boost::asio::awaitable<http::Response> route_client(RequestContext& context);

}  // namespace velnor::api
