// within_limit: a handler's work under a time limit.
//
// Awaits `work`. When `limit` passes first, `work` is cancelled at its current wait and, once
// it has unwound, the result has no response; so it has when the work is cancelled from
// outside (its client went away: the connection was cut or aborted, the stream reset), which
// the result tells apart. An exception from work that was not cancelled propagates.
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

struct Limited {
  std::optional<Response> response;  // the work's answer, if it gave one
  bool abandoned = false;            // cancelled from outside, not by the limit
};

boost::asio::awaitable<Limited> within_limit(Request& request,
                                             std::chrono::steady_clock::duration limit,
                                             boost::asio::awaitable<Response> work);

}  // namespace velnor::http
