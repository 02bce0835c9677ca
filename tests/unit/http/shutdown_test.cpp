// Graceful shutdown with requests in flight, idle connections and a deadline.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "handler.h"
#include "http/tls.h"
#include "support.h"

namespace velnor::http::test {
namespace {

// Polls in a busy loop with no time limit of its own, so a condition that never comes true hangs
// the test instead of failing it.
template <class Pred>
void wait_until(Pred done) {
  while (!done()) std::this_thread::yield();
}

// Only a refusal counts; any other error gives false. A connect that succeeds is closed when the
// socket goes out of scope, so polling this while the port still listens opens short-lived
// connections to the server.
bool refuses_connections(unsigned short port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return ec == asio::error::connection_refused;
}

TEST(Shutdown, PlainWaitsForTheSlowRequestInFlight) {
  for (auto protocol : {Protocol::http1, Protocol::h2c}) {
    auto state = std::make_shared<HandlerState>();
    TestServer server(make_test_handler(state));
    Reply reply;
    // send() blocks until the handler is released, hence the thread. `reply` belongs to that
    // thread until join() and is read only after it.
    std::thread request([&] { reply = Client(server.port(), protocol).send({"GET", "/slow", {}, std::nullopt}); });
    wait_until([&] { return state->slow_started.load(); });

    server.server().shutdown();
    // Once the port refuses, shutdown is under way, so finished() being false after this means
    // that run() is waiting for the request.
    wait_until([&] { return refuses_connections(server.port()); });
    EXPECT_FALSE(server.finished());

    state->slow_release = true;
    request.join();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "slow done");
    server.wait_finished();
  }
}

TEST(Shutdown, Http2GetsGoawayAndFinishesItsStream) {
  auto state = std::make_shared<HandlerState>();
  TestServer server(make_test_handler(state));
  std::pair<int, std::string> result;
  std::thread request([&] {
    result = run_command("nghttp -v http://127.0.0.1:" + std::to_string(server.port()) + "/slow");
  });
  wait_until([&] { return state->slow_started.load(); });
  server.server().shutdown();
  wait_until([&] { return refuses_connections(server.port()); });
  // The handler is let go only now, so its answer cannot go out before shutdown has begun, which
  // the order check below relies on.
  state->slow_release = true;
  request.join();
  server.wait_finished();
  const auto& out = result.second;
  const auto goaway = out.find("recv GOAWAY frame");
  const auto answer = out.find(":status: 200");
  EXPECT_NE(goaway, std::string::npos) << out;
  EXPECT_NE(answer, std::string::npos) << out;
  EXPECT_LT(goaway, answer) << out;  // told to go away while the stream was still open
  EXPECT_NE(out.find("slow done"), std::string::npos) << out;
}

TEST(Shutdown, ClosesIdleKeepAliveConnections) {
  auto state = std::make_shared<HandlerState>();
  TestServer server(make_test_handler(state));
  RawConnection c(server.port());
  c.write("GET /noread HTTP/1.1\r\nHost: t\r\n\r\n");
  c.read_until("ignored");
  server.server().shutdown();
  std::string all;
  EXPECT_TRUE(c.read_to_end(all));
  server.wait_finished();
}

TEST(Shutdown, TlsCutsTheRemainingConnectionsAfterTheDeadline) {
  TempDir dir;
  auto files = make_self_signed(dir);
  for (auto protocol : {Protocol::tls_http1, Protocol::tls_h2}) {
    auto state = std::make_shared<HandlerState>();
    TestServer server(make_test_handler(state), make_tls_context(files.cert, files.key));
    Reply reply;
    std::thread request([&] { reply = Client(server.port(), protocol).send({"GET", "/hang", {}, std::nullopt}); });
    wait_until([&] { return state->slow_started.load(); });

    // Nothing in the test releases this handler, so the 200 ms deadline is what lets run() finish.
    // The client then reports an error and status 0, as no answer reached it.
    server.server().shutdown(std::chrono::milliseconds(200));
    server.wait_finished();
    request.join();
    EXPECT_NE(reply.error, "");
    EXPECT_EQ(reply.status, 0);
  }
}

// as_tuple returns the error instead of throwing it, so a cancelled timer ends this coroutine
// normally, and that is the signal.
asio::awaitable<void> wait_signal(asio::steady_timer& signal) {
  co_await signal.async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST(Shutdown, ServeUntilDrainsWhenTheSignalComes) {
  common::Runtime runtime(2);
  auto strand = asio::make_strand(runtime.io());
  asio::steady_timer signal(strand, asio::steady_timer::time_point::max());
  auto state = std::make_shared<HandlerState>();
  Server server(runtime.executor(), make_test_handler(state), nullptr, ConnectionLimits{},
                runtime.worker_executors());
  server.bind({asio::ip::make_address("127.0.0.1"), 0});
  const auto port = server.local_endpoint().port();
  auto done = asio::co_spawn(strand, server.serve_until(wait_signal(signal), std::nullopt), asio::use_future);

  EXPECT_EQ(Client(port, Protocol::http1).send({"GET", "/noread", {}, std::nullopt}).status, 200);
  // The timer is set never to expire, so cancel() is what ends the wait. It is posted to the
  // strand because a timer may not be used from two threads at once.
  asio::post(strand, [&] { signal.cancel(); });
  done.get();
  EXPECT_TRUE(refuses_connections(port));
}

}  // namespace
}  // namespace velnor::http::test
