// The client routes of an authenticated caller: the account view, the device list and the
// removal of one device session, the password change, logout, session refresh, and reading
// and writing the key envelope.
//
// The key envelope lives in the caller's account row: `envelope` holds the compact JSON of
// {"kdf","nonce","wrapped_key"} (empty while there is none) and `key_generation` counts its
// writes. Writes of one account are serialised by the account row lock each takes first in
// its transaction. Safe to run from many requests at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "api/app_state.h"
#include "api/request_view.h"
#include "http/request.h"
#include "http/response.h"

namespace velnor::api {

// The answer of the client route that `view.method` and `view.path` name exactly, or nullopt
// when none does (the request and its body are then untouched). A route that reads a body
// reads it from `request`. Failures are thrown: ApiError for the client's answers, anything
// else for `internal_error`. Every argument must stay alive until the awaitable completes.
boost::asio::awaitable<std::optional<http::Response>> handle_client_route(
    AppState& state, const Caller& caller, const RequestView& view, http::Request& request);

}  // namespace velnor::api
