/*
 * Checks the middleware that wraps a dispatcher: it sets the security headers, turns exceptions
 * into JSON errors, abandons work at the time limit, passes on the client address and logs each
 * request. Small coroutines stand in for the dispatcher, and `through` runs one request past them.
 * The log tests share one captured log, so they drain it before making the requests they count.
 * The last test runs a real server on loopback to show that the address comes from the connection.
 */
#include "api/router.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api_error.h"
#include "common/error.h"
#include "http/server.h"
#include "support.h"

namespace velnor::api {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using test::make_request;
using test::run;

// The values are matched as whole strings, so a change to a policy has to be made here as well.
const std::pair<std::string, std::string> kSecurityHeaders[] = {
    {"cache-control", "no-store"},
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "DENY"},
    {"referrer-policy", "no-referrer"},
    {"content-security-policy",
     "default-src 'self'; style-src 'self'; script-src 'self'; frame-ancestors 'none'; "
     "base-uri 'none'"},
};

void expect_security_headers(const http::Response& response) {
  for (const auto& [name, value] : kSecurityHeaders) {
    const auto values = response.headers.get_all(name);
    // Exactly one field per name is required, so a value left by the dispatcher beside the
    // middleware's own is caught. The assertion also leaves this helper before an empty list is
    // indexed.
    ASSERT_EQ(values.size(), 1u) << name;
    EXPECT_EQ(values[0], value) << name;
  }
}

http::Response through(const Dispatcher& dispatcher, http::Request request,
                       std::chrono::steady_clock::duration limit = kRequestTimeLimit,
                       std::shared_ptr<AppState> state = test::state_without_database()) {
  // State, request and dispatcher are parameters of a lambda without captures, so they live in the
  // coroutine frame for as long as the middleware uses them.
  auto call = [](std::shared_ptr<AppState> state, http::Request request, Dispatcher dispatcher,
                 std::chrono::steady_clock::duration limit) -> asio::awaitable<http::Response> {
    co_return co_await request_middleware(std::move(state), request, dispatcher, limit);
  };
  return run(call(std::move(state), std::move(request), dispatcher, limit));
}

asio::awaitable<http::Response> answer_with_own_headers(std::shared_ptr<AppState>, std::string,
                                                        http::Request&) {
  http::Response response;
  response.status = 201;
  response.headers.append("cache-control", "public, max-age=60");
  // Two fields of the same name check that replacing removes each earlier one, not just the first.
  // `etag` is not a security header and has to survive.
  response.headers.append("x-frame-options", "SAMEORIGIN");
  response.headers.append("x-frame-options", "ALLOW");
  response.headers.append("etag", "\"3\"");
  response.body = "made";
  co_return response;
}

TEST(RequestMiddleware, ReplacesTheDispatchersSecurityHeaders) {
  const http::Response r = through(answer_with_own_headers, make_request("GET", "/x"));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "made");
  EXPECT_EQ(r.headers.get("etag"), "\"3\"");
  expect_security_headers(r);
}

asio::awaitable<http::Response> conflict(std::shared_ptr<AppState>, std::string, http::Request&) {
  // The `co_return` after the throw is never reached, but it makes this function a coroutine, so
  // the exception is raised when the result is awaited and not at the call.
  throw ApiError::conflict(7);
  co_return http::Response{};
}

asio::awaitable<http::Response> unexpected(std::shared_ptr<AppState>, std::string,
                                           http::Request&) {
  // This is not an ApiError, so the client gets a general 500 message while the real text goes to
  // the log.
  throw common::Error("disk on fire");
  co_return http::Response{};
}

TEST(RequestMiddleware, RendersErrors) {
  test::capture_logs();
  // Discards lines left over from earlier tests, which would upset the count below.
  test::take_log_lines();
  const http::Response c = through(conflict, make_request("PUT", "/b"));
  EXPECT_EQ(c.status, 409);
  EXPECT_EQ(c.body, R"({"error":"云端版本已变化，请重新下载合并","generation":7})");
  EXPECT_EQ(c.headers.get("content-type"), "application/json");
  expect_security_headers(c);

  const http::Response u = through(unexpected, make_request("GET", "/b"));
  EXPECT_EQ(u.status, 500);
  EXPECT_EQ(u.body, R"({"error":"服务内部错误，请查看服务日志"})");
  expect_security_headers(u);
  const auto lines = test::take_log_lines();
  // The conflict leaves one request event; the unexpected error leaves a failure event followed by
  // its request event. The failure is therefore the second line, and the conflict is not logged as
  // a failure.
  ASSERT_EQ(lines.size(), 3u);
  const auto failed = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(failed["level"], "ERROR");
  EXPECT_EQ(failed["target"], "velnor_sync_server::api");
  EXPECT_EQ(failed["fields"], nlohmann::json({{"message", "request failed"}, {"error", "disk on fire"}}));
}

// Holds a bundle permit while it waits far longer than any limit of these tests.
asio::awaitable<http::Response> stuck(std::shared_ptr<AppState> state, std::string,
                                      http::Request&) {
  // The permit is a local of the coroutine, so it goes back when the cancelled frame is torn down.
  const common::Permit permit = co_await state->sync_permits.acquire();
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return http::Response{};
}

TEST(RequestMiddleware, AbandonsTheDispatcherAtTheLimit) {
  test::capture_logs();
  test::take_log_lines();
  // The test keeps its own pointer to the state so that it can count the permits after the answer.
  const auto state = test::state_without_database();
  const http::Response r = through(stuck, make_request("POST", "/api/v1/sync/bundles/config"),
                                   50ms, state);
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, R"({"error":"请求超时，请重试"})");
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  expect_security_headers(r);
  // With the dispatcher still holding its permit, one fewer would be available; two show that it
  // was really stopped, not left running behind the 408.
  EXPECT_EQ(state->sync_permits.available(), 2u);
  const auto lines = test::take_log_lines();
  ASSERT_EQ(lines.size(), 1u);  // no "request failed" for the cancelled dispatcher
  const auto event = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(event["fields"]["status"], 408);
  // The logged time covers the wait, so it cannot be shorter than the 50 ms limit.
  EXPECT_GE(event["fields"]["elapsed_ms"].get<std::uint64_t>(), 50u);
}

asio::awaitable<http::Response> echo_client(std::shared_ptr<AppState>, std::string client,
                                            http::Request&) {
  http::Response response;
  response.body = client;
  co_return response;
}

TEST(RequestMiddleware, HandsTheClientAddressTextToTheDispatcher) {
  using asio::ip::make_address;
  // A request without a peer is called `local`, and the port is dropped. A mapped IPv4 address
  // keeps its IPv6 form. The last address has two zero runs of equal length and the first is
  // shortened, giving `2001:db8::1:0:0:1`.
  const std::pair<std::optional<asio::ip::tcp::endpoint>, std::string> cases[] = {
      {std::nullopt, "local"},
      {asio::ip::tcp::endpoint(make_address("127.0.0.1"), 50123), "127.0.0.1"},
      {asio::ip::tcp::endpoint(make_address("::1"), 50123), "::1"},
      {asio::ip::tcp::endpoint(make_address("::ffff:192.0.2.1"), 1), "::ffff:192.0.2.1"},
      {asio::ip::tcp::endpoint(make_address("2001:DB8:0:0:1:0:0:1"), 1), "2001:db8::1:0:0:1"},
  };
  for (const auto& [peer, text] : cases) {
    EXPECT_EQ(through(echo_client, make_request("GET", "/", {}, {}, peer)).body, text);
  }
}

TEST(RequestMiddleware, LogsOneEventPerRequest) {
  test::capture_logs();
  test::take_log_lines();
  // The query is left out of the log. A bare authority is logged with an empty path, although the
  // request view reports `/` for the same target.
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v1/account?offset=5", "/api/v1/account"},
      {"/a/b/", "/a/b/"},
      {"http://h?x=1", "/"},
      {"example.com:443", ""},
  };
  for (const auto& [target, path] : cases) {
    // The conflict dispatcher gives each request the status 409 that the expected text contains.
    through(conflict, make_request("PATCH", target));
    const auto lines = test::take_log_lines();
    ASSERT_EQ(lines.size(), 1u) << target;
    // The fields in their order: message, method, path, status, elapsed_ms.
    const std::string prefix = R"("level":"INFO","fields":{"message":"http","method":"PATCH","path":")" +
                               path + R"(","status":409,"elapsed_ms":)";
    // Searching the raw line checks the order of the fields, which comparing parsed JSON would
    // not. The elapsed time varies, so the expected text stops just before its number.
    EXPECT_NE(lines[0].find(prefix), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("target":"velnor_sync_server::api")"), std::string::npos);
  }
}

}  // namespace
}  // namespace velnor::api

namespace velnor::api {
namespace {

// The body of the answer to one HTTP/1.1 request over a real connection from `address`.
std::string body_over_loopback(const std::string& address) {
  common::Runtime runtime(2);
  const auto state = test::state_without_database();
  // The handler copies the shared pointer, so the state lives as long as the server can call it.
  http::Server server(runtime.executor(), [state](http::Request& request) {
    return request_middleware(state, request, echo_client);
  }, nullptr, http::ConnectionLimits{}, runtime.worker_executors());
  // Port 0 lets the system choose a free port, which can be read back once the socket is bound.
  server.bind({asio::ip::make_address(address), 0});
  const auto port = server.local_endpoint().port();
  // The server runs on the runtime's threads, leaving this thread free to act as a blocking
  // client.
  auto serving = asio::co_spawn(runtime.io(), server.run(), asio::use_future);

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address(address), port});
  // `Connection: close` makes the server end the connection after its answer; without it the read
  // below would go on waiting for more bytes.
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  // The read runs until the peer closes, and that end of file arrives as an error. Taking it in
  // `ec` keeps it from being thrown.
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  server.shutdown();
  // `run` has to be told to stop before this wait, or it would not return. `get` also rethrows an
  // error from the server.
  serving.get();
  // The body starts after the blank line, whose separator is 4 characters long.
  return reply.substr(reply.find("\r\n\r\n") + 4);
}

TEST(RequestMiddleware, TakesThePeerOfTheConnection) {
  EXPECT_EQ(body_over_loopback("127.0.0.1"), "127.0.0.1");
  // Needs an IPv6 loopback address on the machine that runs the tests.
  EXPECT_EQ(body_over_loopback("::1"), "::1");
}

}  // namespace
}  // namespace velnor::api
