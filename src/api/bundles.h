// The bundle store: GET, HEAD, PUT and DELETE on "/api/v1/sync/bundles/" + namespace, with
// the generation preconditions of generation.h.
//
// At most two bundle requests run past the namespace check at once (`sync_permits`, waited
// for in arrival order and held until the answer), so at most two bundle bodies are in memory.
// Resources are taken in the order permit, transaction, account row lock, configuration read
// lock. Safe to run from many requests at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/context.h"
#include "http/response.h"

namespace velnor::api {

// Serves one authenticated bundle request, any method: the route row of the prefix
// "/api/v1/sync/bundles/", whose `rest` is the namespace as received. Uses the caller's user
// id and session device, the method and headers of the view, the client address text (the
// `source_ip` of the audit events) and, for a PUT, the body of the request. Failures are
// thrown: ApiError for the client's answers, anything else (database errors, a stored body
// that is not a JSON object) for `internal_error`.
boost::asio::awaitable<http::Response> handle_bundle(RequestContext& context);

}  // namespace velnor::api
