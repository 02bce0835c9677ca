// The bundle store: GET, HEAD, PUT and DELETE on "/api/v1/sync/bundles/" + namespace, with
// the generation preconditions of generation.h.
//
// At most two bundle requests run past the namespace check at once (`sync_permits`, waited
// for in arrival order and held until the answer), so at most two bundle bodies are in memory.
// Resources are taken in the order permit, transaction, account row lock, configuration read
// lock. Safe to run from many requests at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "api/app_state.h"
#include "db/records.h"
#include "http/headers.h"
#include "http/request.h"
#include "http/response.h"

namespace velnor::api {

// Serves one authenticated bundle request. `namespace_text` is the path after
// "/api/v1/sync/bundles/" as received; `method` the request's method; `client` the client
// address text (the `source_ip` of the audit events). Only `user.id` and `session.device_id`
// are used. A PUT reads the body of `request`. Failures are thrown: ApiError for the client's
// answers, anything else (database errors, a stored body that is not a JSON object) for
// `internal_error`. Every argument must stay alive until the returned awaitable completes.
boost::asio::awaitable<http::Response> handle_bundle(AppState& state, const db::User& user,
                                                     const db::Session& session,
                                                     std::string_view namespace_text,
                                                     std::string_view method,
                                                     const http::Headers& headers,
                                                     http::Request& request,
                                                     std::string_view client);

}  // namespace velnor::api
