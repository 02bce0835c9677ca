#include "http/server.h"

#include <fcntl.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.h"
#include "common/log.h"
#include "common/runtime.h"
#include "http/connection.h"
#include "platform/descriptors.h"

namespace velnor::http {

namespace {

namespace log = common::log;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// Pause after a failed accept (e.g. out of file descriptors) before the next attempt.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// Connections the descriptor limit leaves room for, after the reserve.
std::size_t connection_budget() {
  const std::size_t limit = platform::descriptor_limit();
  return limit > kDescriptorReserve * 2 ? limit - kDescriptorReserve : limit / 2;
}

void check(const boost::system::error_code& ec) {
  if (ec) throw common::Error(ec.message());
}

// Child processes (a service restart, tools) must not inherit the listener or a connection:
// they would keep the port open after the server has closed it.
void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

Server::Server(asio::any_io_executor executor, Handler handler,
               std::shared_ptr<asio::ssl::context> tls, ConnectionLimits limits,
               std::vector<asio::any_io_executor> workers)
    : executor_(executor),
      workers_(std::move(workers)),
      strand_(asio::make_strand(executor)),
      handler_(std::make_shared<const Handler>(std::move(handler))),
      tls_(std::move(tls)),
      limits_(limits),
      acceptor_(strand_),
      max_connections_(connection_budget()),
      room_(strand_, asio::steady_timer::time_point::max()),
      stopped_(strand_, asio::steady_timer::time_point::max()),
      drained_(strand_, asio::steady_timer::time_point::max()) {}

Server::~Server() = default;

void Server::bind(const asio::ip::tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  check(ec);
  close_on_exec(acceptor_.native_handle());
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  check(ec);
  acceptor_.bind(endpoint, ec);
  check(ec);
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  check(ec);
}

asio::ip::tcp::endpoint Server::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

asio::awaitable<void> Server::run() {
  co_await asio::co_spawn(strand_, serve(), use_awaitable);
}

asio::awaitable<void> Server::serve() {
  co_await accept_loop();
  if (!deadline_) {
    co_await wait_drained();
    co_return;
  }
  asio::steady_timer limit(strand_, *deadline_);
  auto first = co_await (wait_drained() || limit.async_wait(as_tuple(use_awaitable)));
  if (first.index() == 0) co_return;
  for (auto& [id, connection] : connections_) connection->abort();
  co_await wait_drained();
}

asio::awaitable<void> Server::accept_loop() {
  while (!stopping_) {
    co_await wait_for_room();
    if (stopping_) break;
    auto [ec, socket] = co_await acceptor_.async_accept(connection_executor(),
                                                        as_tuple(use_awaitable));
    if (stopping_) break;
    if (ec) {
      log::warn("velnor_http", "accept failed", {{"error", ec.message()}});
      asio::steady_timer pause(strand_, kAcceptRetry);
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    close_on_exec(socket.native_handle());
    // Every answer goes out as one gathered write: without this, the tail of a large one
    // waits for the client's delayed acknowledgement.
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    start_connection(std::move(socket));
  }
}

asio::awaitable<void> Server::wait_stopped() {
  if (!stopping_) co_await stopped_.async_wait(as_tuple(use_awaitable));
}

// Below the descriptor budget accepting goes on at once; at it, until a connection closes (the
// idle and write limits see to it that one does) or shutdown begins.
asio::awaitable<void> Server::wait_for_room() {
  while (open_connections() >= max_connections_ && !stopping_) {
    room_.expires_at(asio::steady_timer::time_point::max());
    co_await room_.async_wait(as_tuple(use_awaitable));
  }
}

asio::awaitable<void> Server::wait_drained() {
  while (open_connections() > 0) {
    co_await drained_.async_wait(as_tuple(use_awaitable));
  }
}

asio::any_io_executor Server::connection_executor() {
  if (workers_.empty()) return asio::make_strand(executor_);
  return workers_[next_worker_++ % workers_.size()];
}

void Server::start_connection(asio::ip::tcp::socket socket) {
  const auto id = next_id_++;
  auto connection = std::make_shared<Connection>(std::move(socket), handler_, tls_, limits_);
  connections_.emplace(id, connection);
  asio::co_spawn(connection->executor(), connection->serve(),
                 asio::bind_cancellation_slot(connection->cancellation_slot(),
                                              [this, id](std::exception_ptr) { connection_done(id); }));
}

void Server::connection_done(std::uint64_t id) {
  // The map holds the last reference; it is given up on the connection's own executor, where
  // its timers and socket live, and only then does the connection stop counting.
  asio::post(strand_, [this, id] {
    auto it = connections_.find(id);
    auto connection = std::move(it->second);
    connections_.erase(it);
    ++releasing_;
    const auto executor = connection->executor();
    asio::post(executor, [this, connection = std::move(connection)]() mutable {
      connection.reset();
      asio::post(strand_, [this] {
        --releasing_;
        if (open_connections() + 1 == max_connections_) room_.cancel();
        if (open_connections() == 0) drained_.cancel();
      });
    });
  });
}

void Server::shutdown(std::optional<Duration> deadline) {
  asio::post(strand_, [this, deadline] { begin_shutdown(deadline); });
}

void Server::begin_shutdown(std::optional<Duration> deadline) {
  if (stopping_) return;
  stopping_ = true;
  if (deadline) deadline_ = std::chrono::steady_clock::now() + *deadline;
  // Open connections are told first: once the port refuses, every one of them has its stop
  // queued ahead of whatever its requests do next (an HTTP/2 GOAWAY then precedes the answers
  // still to come).
  for (auto& [id, connection] : connections_) connection->stop();
  boost::system::error_code ec;
  acceptor_.close(ec);
  stopped_.cancel();
  room_.cancel();
}

asio::awaitable<void> Server::serve_until(asio::awaitable<void> signal,
                                          std::optional<Duration> deadline) {
  auto watch = [](Server& server, asio::awaitable<void> signal,
                  std::optional<Duration> deadline) -> asio::awaitable<void> {
    auto first = co_await (std::move(signal) ||
                           asio::co_spawn(server.strand_, server.wait_stopped(), use_awaitable));
    if (first.index() == 0) server.shutdown(deadline);
  };
  co_await (run() && watch(*this, std::move(signal), deadline));
}

}  // namespace velnor::http
