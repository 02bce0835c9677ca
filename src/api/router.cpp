#include "api/router.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api_error.h"
#include "api/dispatch.h"
#include "common/log.h"

namespace velnor::api {

namespace asio = boost::asio;
namespace log = common::log;
using namespace asio::experimental::awaitable_operators;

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

// The dispatcher with its errors rendered, so that it only ever completes with a response
// (a race waits for the first operand that succeeds). A failure caused by the race's own
// cancellation is passed on instead: the timer has won and nothing is logged for it.
asio::awaitable<http::Response> dispatch_rendered(Dispatcher dispatcher,
                                                  std::shared_ptr<AppState> state,
                                                  std::string client, http::Request& request) {
  std::exception_ptr failure;
  try {
    co_return co_await dispatcher(std::move(state), std::move(client), request);
  } catch (const ApiError& error) {
    co_return error.into_response();
  } catch (...) {
    failure = std::current_exception();
  }
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) std::rethrow_exception(failure);
  co_return internal_error(failure).into_response();
}

// Completes when `limit` has passed. Cancelled (the dispatcher has won) it completes as well,
// without an exception: the race has its winner by then, and an exception per request costs.
asio::awaitable<void> expire(std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<http::Response> request_middleware(std::shared_ptr<AppState> state,
                                                   http::Request& request,
                                                   Dispatcher dispatcher,
                                                   std::chrono::steady_clock::duration limit) {
  const std::string method = request.method();
  const std::string path(request.path());
  const auto start = std::chrono::steady_clock::now();
  std::string client = request.client_text();

  auto race = dispatch_rendered(std::move(dispatcher), std::move(state), std::move(client), request) ||
              expire(limit);
  auto outcome = co_await std::move(race);
  http::Response response = outcome.index() == 0
                                ? std::move(std::get<0>(outcome))
                                : ApiError(408, "请求超时，请重试").into_response();

  for (const auto& [name, value] : kSecurityHeaders) response.headers.insert(name, std::string(value));

  if (log::enabled(log::Level::Info, kTarget)) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const std::uint64_t elapsed_ms = elapsed.count() > 0 ? std::uint64_t(elapsed.count()) : 0;
    log::info(kTarget, "http",
              {{"method", method},
               {"path", path},
               {"status", static_cast<std::uint64_t>(response.status)},
               {"elapsed_ms", elapsed_ms}});
  }
  co_return response;
}

Dispatcher make_dispatcher(AdminHandler admin) {
  return [admin = std::move(admin)](std::shared_ptr<AppState> state, std::string client,
                                    http::Request& request) {
    return handle_request(std::move(state), std::move(client), request, admin);
  };
}

http::Handler build_router(std::shared_ptr<AppState> state, AdminHandler admin,
                           std::chrono::steady_clock::duration limit) {
  return [state = std::move(state), dispatcher = make_dispatcher(std::move(admin)),
          limit](http::Request& request) {
    return request_middleware(state, request, dispatcher, limit);
  };
}

}  // namespace velnor::api
