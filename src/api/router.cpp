#include "api/router.h"

#include <optional>

#include <boost/asio/this_coro.hpp>

#include "api/api_error.h"
#include "api/dispatch.h"
#include "common/log.h"
#include "http/time_limit.h"

namespace velnor::api {

namespace asio = boost::asio;
namespace log = common::log;

namespace {

constexpr std::string_view kTarget = "velnor_sync_server::api";

constexpr std::pair<std::string_view, std::string_view> kSecurityHeaders[] = {
    {"cache-control", "no-store"},
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "DENY"},
    {"referrer-policy", "no-referrer"},
    {"content-security-policy",
     "default-src 'self'; style-src 'self'; script-src 'self'; frame-ancestors 'none'; "
     "base-uri 'none'"},
};

// The dispatcher with its errors rendered, so that it only ever completes with a response. A
// failure caused by the limit's cancellation is passed on instead: the limit has won and
// nothing is logged for it.
asio::awaitable<http::Response> dispatch_rendered(const Dispatcher& dispatcher,
                                                  const std::shared_ptr<AppState>& state,
                                                  std::string client, http::Request& request) {
  std::exception_ptr failure;
  try {
    co_return co_await dispatcher(state, std::move(client), request);
  } catch (const ApiError& error) {
    co_return error.into_response();
  } catch (...) {
    failure = std::current_exception();
  }
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) std::rethrow_exception(failure);
  co_return internal_error(failure).into_response();
}

// request_middleware with a state and a dispatcher that outlive the call (the router's own), so
// that a request copies neither: a copy of the state's pointer would make every thread write
// the one count shared by all requests.
asio::awaitable<http::Response> middleware(const std::shared_ptr<AppState>& state,
                                           http::Request& request,
                                           const Dispatcher& dispatcher,
                                           std::chrono::steady_clock::duration limit) {
  const auto start = std::chrono::steady_clock::now();
  std::string client = request.client_text();

  http::Limited answer = co_await http::within_limit(
      request, limit, dispatch_rendered(dispatcher, state, std::move(client), request));
  const auto elapsed_ms = [start] {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return elapsed.count() > 0 ? std::uint64_t(elapsed.count()) : 0;
  };
  http::Response response = answer.response ? std::move(*answer.response)
                                            : ApiError(408, "请求超时，请重试").into_response();
  if (answer.abandoned) {
    // The client went away before its answer: nothing timed out, and the 408 of the request
    // log belongs to the limit alone.
    log::debug(kTarget, "request abandoned",
               {{"method", request.method()}, {"path", request.path()}, {"elapsed_ms", elapsed_ms()}});
    co_return response;
  }

  response.headers.reserve(response.headers.size() + std::size(kSecurityHeaders));
  for (const auto& [name, value] : kSecurityHeaders) response.headers.insert(name, std::string(value));

  if (log::enabled(log::Level::Info, kTarget)) {
    log::info(kTarget, "http",
              {{"method", request.method()},
               {"path", request.path()},
               {"status", static_cast<std::uint64_t>(response.status)},
               {"elapsed_ms", elapsed_ms()}});
  }
  co_return response;
}

}  // namespace

asio::awaitable<http::Response> request_middleware(std::shared_ptr<AppState> state,
                                                   http::Request& request, Dispatcher dispatcher,
                                                   std::chrono::steady_clock::duration limit) {
  co_return co_await middleware(state, request, dispatcher, limit);
}

Dispatcher make_dispatcher(AdminHandler admin) {
  return [admin = std::move(admin)](const std::shared_ptr<AppState>& state, std::string client,
                                    http::Request& request) {
    return handle_request(state, std::move(client), request, admin);
  };
}

http::Handler build_router(std::shared_ptr<AppState> state, AdminHandler admin,
                           std::chrono::steady_clock::duration limit) {
  return [state = std::move(state), dispatcher = make_dispatcher(std::move(admin)),
          limit](http::Request& request) {
    return middleware(state, request, dispatcher, limit);
  };
}

}  // namespace velnor::api
