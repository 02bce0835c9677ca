// Connection: one accepted socket, from TLS handshake or protocol detection to close
// (internal to the server).
//
// A connection runs on its own serialized executor (a single-threaded worker or a strand).
// `stop` and `abort` may be called from any thread; they post to that executor.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/phase_deadline.h"
#include "http/server.h"

namespace velnor::http {

// What every request of a connection shares.
struct ConnectionInfo {
  std::shared_ptr<const Handler> handler;
  std::optional<asio::ip::tcp::endpoint> peer;
  bool ended_by_limit = false;  // logged by log_limit_end
};

// A protocol running on a connection; strand-confined.
class Session {
 public:
  virtual ~Session() = default;
  // Finish the requests in progress, then close.
  virtual void stop() = 0;
};

// Runs the handler; an exception becomes 500 with an empty body.
asio::awaitable<Response> call_handler(const Handler& handler, Request& request);

// Logs an exception that escaped a connection's (or a stream's) own work; a cancellation is
// not a failure.
void log_connection_failure(std::exception_ptr failure);

// Logs at INFO that `limit` ("flood", "rapid_reset", "flow_control", "write_limit",
// "head_limit") ends the connection of `info`; once per connection, whatever ends it after.
void log_limit_end(ConnectionInfo& info, std::string_view limit);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket, std::shared_ptr<const Handler> handler,
             std::shared_ptr<asio::ssl::context> tls, const ConnectionLimits& limits);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> serve();
  // Graceful: an idle connection closes now, a busy one after its requests.
  void stop();
  // Closes the socket and cancels the connection's work at its current wait.
  void abort();

  asio::any_io_executor executor() { return socket_.get_executor(); }
  // What `serve` must be spawned under.
  asio::cancellation_slot cancellation_slot() { return cancel_.slot(); }

 private:
  // The protocol's work; never throws.
  asio::awaitable<void> serve_guarded();
  asio::awaitable<void> serve_plain();
  asio::awaitable<void> serve_tls();
  // Closes the socket and cancels the connection's work at its current wait.
  void close_now();

  asio::ip::tcp::socket socket_;
  ConnectionInfo info_;
  std::shared_ptr<asio::ssl::context> tls_;
  // The connection's coroutine runs under this signal: abort, the head deadline and the
  // HTTP/1.1 request limit cancel its current wait through it.
  asio::cancellation_signal cancel_;
  PhaseDeadline deadline_;  // the head deadline
  // Emitted when an answer has stalled for the write limit; its handler closes the connection.
  asio::cancellation_signal write_stalled_;
  PhaseDeadline write_deadline_;
  Session* session_ = nullptr;  // the protocol currently running, if any
  bool stopping_ = false;
};

}  // namespace velnor::http
