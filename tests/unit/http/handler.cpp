#include "handler.h"

#include <charconv>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velnor::http::test {

namespace {

std::size_t query_number(const Request& request, std::size_t fallback) {
  auto q = request.query();
  if (!q || q->empty()) return fallback;
  std::size_t n = fallback;
  std::from_chars(q->data(), q->data() + q->size(), n);
  return n;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<Response> read_reply(Request& request, std::size_t limit, HandlerState& state,
                                     bool size_only) {
  auto body = co_await request.read_body(limit);
  if (body.error == BodyError::too_large) {
    ++state.body_errors_too_large;
    co_return Response{413, {}, "too_large"};
  }
  if (body.error == BodyError::broken) {
    ++state.body_errors_broken;
    co_return Response{400, {}, "broken"};
  }
  if (size_only) co_return Response{200, {}, std::to_string(body.bytes.size())};
  co_return Response{200, {}, std::move(body.bytes)};
}

}  // namespace

Handler make_test_handler(std::shared_ptr<HandlerState> state) {
  return [state](Request& request) -> asio::awaitable<Response> {
    const std::string path(request.path());
    if (path == "/echo") co_return co_await read_reply(request, query_number(request, 1 << 20), *state, false);
    if (path == "/size") co_return co_await read_reply(request, 80u << 20, *state, true);
    if (path == "/info") {
      std::string out = request.method() + "\n" + std::string(request.path()) + "\n" +
                        std::string(request.query().value_or("(none)")) + "\n" +
                        request.client_text() + "\n" + request.authority().value_or("(none)") + "\n";
      for (const auto& field : request.headers()) out += field.name + ": " + field.value + "\n";
      co_return Response{200, {{"content-type", "text/plain"}}, std::move(out)};
    }
    if (path == "/noread") co_return Response{200, {}, "ignored"};
    if (path == "/headers") {
      Response response{201, {}, "made"};
      response.headers.append("x-multi", "1");
      response.headers.append("cache-control", "private");
      response.headers.append("X-Multi", "2");
      response.headers.append("Cache-Control", "max-age=5");
      response.headers.insert("cache-control", "no-store");
      co_return response;
    }
    if (path == "/throw") throw std::runtime_error("handler failure");
    if (path == "/wait") {
      {
        std::lock_guard lock(state->mutex);
        state->wait_ports.insert(request.peer()->port());
      }
      ++state->waiting;
      const int wanted = static_cast<int>(query_number(request, 1));
      for (int i = 0; i < 2000 && state->waiting < wanted; ++i) co_await pause(std::chrono::milliseconds(5));
      co_return Response{state->waiting >= wanted ? std::uint16_t{200} : std::uint16_t{504}, {}, "done"};
    }
    if (path == "/slow") {
      state->slow_started = true;
      while (!state->slow_release) co_await pause(std::chrono::milliseconds(5));
      co_return Response{200, {}, "slow done"};
    }
    if (path == "/hang") {
      state->slow_started = true;
      co_await pause(std::chrono::hours(1));
      co_return Response{200, {}, "late"};
    }
    co_return Response{404, {}, "no such path"};
  };
}

}  // namespace velnor::http::test
