// RequestContext: what a route handler sees of one request; Route: one row of a route table.
//
// The client routes and the administration routes are tables of Route rows matched against the
// request's method and path. A context lives in the request's coroutine frame; everything it
// refers to outlives the handler call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "api/app_state.h"
#include "api/request_view.h"
#include "http/request.h"
#include "http/response.h"

namespace velnor::api {

struct RequestContext {
  std::shared_ptr<AppState> state;
  const Caller& caller;
  const RequestView& view;
  // Still holds its unread body.
  http::Request& request;
  // For a prefix route, the path after the prefix (as received); empty otherwise.
  std::string_view rest;
};

using RouteHandler = boost::asio::awaitable<http::Response> (*)(RequestContext& context);

struct Route {
  std::string_view method;
  // The exact path, or with `prefix` the path's beginning.
  std::string_view path;
  bool prefix = false;
  RouteHandler handler = nullptr;
};

// The administration routes sit above the backup and setup modules, so the program hands
// their entry to the dispatcher instead of the api library calling them directly.
using AdminHandler = std::function<boost::asio::awaitable<http::Response>(RequestContext&)>;

}  // namespace velnor::api
