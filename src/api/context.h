// RequestContext: what a route handler sees of one request; Route: one row of a route table.
//
// Each route family is a table of Route rows: the public GET routes and the password entry
// points (api/dispatch.cpp), the client routes (api/client_routes.cpp) and the administration
// routes (behind AdminHandler). `find_route` picks the first row whose method and path match,
// so a table reads top to bottom like the checks it replaces. A context lives in the request's
// coroutine frame; everything it refers to outlives the handler call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "api/app_state.h"
#include "api/request_view.h"
#include "http/request.h"
#include "http/response.h"

namespace velnor::api {

struct RequestContext {
  // The dispatcher's own, which outlives the handler: a copy per request would make every
  // thread write the one count shared by all requests.
  const std::shared_ptr<AppState>& state;
  // Before authentication (public routes, password entry points) the empty caller.
  const Caller& caller;
  const RequestView& view;
  // Still holds its unread body.
  http::Request& request;
  // For a prefix route, the path after the prefix (as received); empty otherwise.
  std::string_view rest;
};

using RouteHandler = boost::asio::awaitable<http::Response> (*)(RequestContext& context);

struct Route {
  // Compared case-sensitively; empty: every method (the handler decides about the method).
  std::string_view method;
  // The exact path, or with `prefix` the path's beginning (any continuation, the empty one
  // included).
  std::string_view path;
  bool prefix = false;
  RouteHandler handler = nullptr;
};

// The matched row and, for a prefix row, the rest of the path after it.
struct RouteMatch {
  const Route& route;
  std::string_view rest;
};

// The first row of `table` that serves `method` and `path`; nothing when none does.
inline std::optional<RouteMatch> find_route(std::span<const Route> table, std::string_view method,
                                            std::string_view path) {
  for (const Route& route : table) {
    if (!route.method.empty() && route.method != method) continue;
    if (route.prefix ? path.starts_with(route.path) : path == route.path) {
      return RouteMatch{route, route.prefix ? path.substr(route.path.size()) : std::string_view{}};
    }
  }
  return std::nullopt;
}

// The administration routes sit above the backup and setup modules, so the program hands
// their entry to the dispatcher instead of the api library calling them directly. It receives
// every authenticated request under "/admin/api/" that passed the administrator gate, with an
// empty `rest`; it answers 404 "管理接口不存在" for what it does not serve.
using AdminHandler = std::function<boost::asio::awaitable<http::Response>(RequestContext&)>;

}  // namespace velnor::api
