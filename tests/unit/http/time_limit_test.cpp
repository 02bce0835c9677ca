// Request time limits over real connections: the limit cancels the handler's work at its
// wait, and the connection (or stream) goes on serving.
#include "http/time_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "http/tls.h"
#include "support.h"

namespace velnor::http::test {
namespace {

using namespace std::chrono_literals;

// Waits an hour; counts the works that have unwound.
asio::awaitable<Response> stuck(std::atomic<int>& unwound) {
  struct Count {
    std::atomic<int>& n;
    ~Count() { ++n; }
  } count{unwound};
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return Response{200, {}, "woke"};
}

asio::awaitable<Response> quick() { co_return Response{200, {}, "quick"}; }

// "/stuck?MS": stuck work under a limit of MS milliseconds; "/quick": quick work under 10 s.
// Without an answer from the work the reply is 408 "passed".
Handler limited(std::atomic<int>& unwound) {
  return [&unwound](Request& request) -> asio::awaitable<Response> {
    Limited answer;
    if (request.path() == "/stuck") {
      const auto q = request.query().value_or("0");
      int ms = 0;
      std::from_chars(q.data(), q.data() + q.size(), ms);
      answer = co_await within_limit(request, std::chrono::milliseconds(ms), stuck(unwound));
    } else {
      answer = co_await within_limit(request, 10s, quick());
    }
    co_return answer.response ? std::move(*answer.response) : Response{408, {}, "passed"};
  };
}

class TimeLimit : public ::testing::TestWithParam<Protocol> {};

TEST_P(TimeLimit, CancelsTheWorkAndTheConnectionGoesOn) {
  static const auto tls_files = [] {
    TempDir dir;
    return make_self_signed(dir);
  }();
  std::atomic<int> unwound{0};
  TestServer server(limited(unwound),
                    velnor::test::is_tls(GetParam()) ? make_tls_context(tls_files.cert, tls_files.key)
                                                     : nullptr);
  // HTTP/1.1 runs every step on one connection, whose one deadline is armed for each request;
  // HTTP/2 gives each stream a deadline of its own (and curl reuses an h2c connection badly
  // after a GET), so there every step has a connection of its own.
  const bool h2 = velnor::test::is_h2(GetParam());
  Client client(server.port(), GetParam());
  // A long limit armed first, then a short one: the short one still passes on time; a limit
  // that passed does not touch the requests after it.
  const std::tuple<std::string, long, std::string, int> steps[] = {
      {"/quick", 200, "quick", 0},
      {"/stuck?50", 408, "passed", 1},
      {"/quick", 200, "quick", 1},
      {"/stuck?30", 408, "passed", 2},
      {"/stuck?30", 408, "passed", 3},
      {"/quick", 200, "quick", 3},
  };
  for (const auto& [target, status, body, unwound_after] : steps) {
    const Call call{"GET", target, {}, std::nullopt};
    const Reply reply = h2 ? velnor::test::send(server.port(), GetParam(), call) : client.send(call);
    EXPECT_EQ(reply.error, "") << target;
    EXPECT_EQ(reply.status, status) << target;
    EXPECT_EQ(reply.body, body) << target;
    EXPECT_EQ(unwound, unwound_after) << target;
  }
  if (!h2) {
    EXPECT_EQ(client.send({"GET", "/quick", {}, std::nullopt}).connects, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Http, TimeLimit,
                         ::testing::Values(Protocol::http1, Protocol::h2c, Protocol::tls_http1,
                                           Protocol::tls_h2),
                         [](const auto& info) { return std::string(velnor::test::protocol_name(info.param)); });

// A request made outside a connection: the work gets a coroutine of its own.
TEST(TimeLimitAlone, PassesOrAnswers) {
  std::atomic<int> unwound{0};
  const auto call = [&](std::chrono::milliseconds limit, bool stuck_work) {
    asio::io_context io;
    Request request("GET", "/", {}, std::nullopt, std::string());
    auto result = asio::co_spawn(
        io, within_limit(request, limit, stuck_work ? stuck(unwound) : quick()), asio::use_future);
    io.run();
    return result.get();
  };
  const auto passed = call(30ms, true);
  EXPECT_FALSE(passed.response.has_value());
  EXPECT_FALSE(passed.abandoned);
  EXPECT_EQ(unwound, 1);
  const auto answer = call(10s, false);
  ASSERT_TRUE(answer.response.has_value());
  EXPECT_EQ(answer.response->body, "quick");
}

}  // namespace
}  // namespace velnor::http::test
