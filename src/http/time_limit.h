// within_limit: a handler's work under a time limit.
//
// Awaits `work`. When `limit` passes first, `work` is cancelled at its current wait and, once
// it has unwound, the result is nullopt; so it is when the work is cancelled from outside (its
// connection aborted). An exception from work that was not cancelled propagates.
//
// A request served by a connection is limited by its connection's deadline (HTTP/2: its
// stream's), armed for the call, and the work runs in the handler's own coroutine; a request
// made outside a connection runs `work` in a coroutine of its own under a deadline of its own.
// Must run on the executor the handler was started on; `request` must outlive the call.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "http/request.h"
#include "http/response.h"

namespace velnor::http {

boost::asio::awaitable<std::optional<Response>> within_limit(
    Request& request, std::chrono::steady_clock::duration limit,
    boost::asio::awaitable<Response> work);

}  // namespace velnor::http
