// Server: serves one handler on one TCP listener, over plain TCP or TLS.
//
// Plain TCP speaks HTTP/1.1, and HTTP/2 when the client opens with the HTTP/2 connection
// preface (prior knowledge). TLS offers "h2" and "http/1.1" by ALPN and drops a handshake that
// has not completed within 10 seconds. HTTP/1.1 serves one request at a time per connection,
// with keep-alive; HTTP/2 serves the streams of a connection concurrently. Every request
// carries the peer address of its connection.
//
// On a Runtime, connections are spread round-robin over its worker threads and each runs on
// its worker's single-threaded io_context (serialized without a strand hop per completion);
// on any other executor each connection runs on a strand of its own. The handler runs there
// too. A handler that throws is answered 500 with an empty body. The server's own log events
// use the target "velnor_http", which the default log filter leaves out; an exception that
// escapes a connection's own work is logged at ERROR under "velnor_sync_server" and closes
// that connection only.
//
// Limits on what a client sends: a request head (HTTP/1.1 head with trailers, HTTP/2 decoded
// header list) of at most 64 KiB, larger ones answered 431 and closed (HTTP/2: the stream
// answered 431); a malformed HTTP/1.1 head is answered 400 and closed, a transfer coding other
// than a final "chunked" 400 (501 for codings before it that are not implemented) and closed.
//
// Every phase of a connection has a time limit (ConnectionLimits): a connection that has not
// completed a request head within `head` of opening or of its previous answer is closed; on
// HTTP/2 that is the preface and SETTINGS, a header block begun, and the next stream of a
// connection with none open, which is ended with GOAWAY. An answer that sends less than
// kProgressFloor (16 KiB) within `write` and does not finish (the client does not read, or
// gives too little HTTP/2 flow-control credit) closes its connection. A connection is released
// on its own executor, once nothing of it can run any more. An HTTP/2 stream reset by the
// client cancels its handler; until the
// handler has unwound it counts against the connection's 128 streams, and a client that opens
// streams past that gets GOAWAY (ENHANCE_YOUR_CALM).
//
// Descriptors: open connections stay below the process's soft descriptor limit less a reserve
// for the database, logs, backups and TLS files; at that number accepting waits for a
// connection to close.
//
// Lifecycle: bind(), then run() (or serve_until()) until shutdown() has drained the server;
// run() returns only after the last connection and its handlers have ended. `shutdown` and
// `local_endpoint` are thread-safe; the rest must not be called concurrently. The Server must
// outlive run().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "http/request.h"
#include "http/response.h"

namespace velnor::http {

namespace asio = boost::asio;

// The request handler: answers one request; the server writes the response.
using Handler = std::function<asio::awaitable<Response>(Request&)>;

class Connection;

// The largest request head, or decoded HTTP/2 header list, a client may send.
inline constexpr std::size_t kHeadLimit = 64 * 1024;
// Descriptors a server leaves to the rest of the process.
inline constexpr std::size_t kDescriptorReserve = 128;

struct ConnectionLimits {
  std::chrono::steady_clock::duration head = std::chrono::seconds(30);
  std::chrono::steady_clock::duration write = std::chrono::seconds(60);
};

class Server {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // `tls` null: plain TCP. Connections run round-robin on `workers` (single-thread executors,
  // see common::Runtime::worker_executors), or on strands of `executor` when there are none.
  Server(asio::any_io_executor executor, Handler handler,
         std::shared_ptr<asio::ssl::context> tls = nullptr,
         ConnectionLimits limits = {}, std::vector<asio::any_io_executor> workers = {});
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens and binds the listening socket. Throws common::Error with the operating system's
  // text ("Address already in use") when the address cannot be bound.
  void bind(const asio::ip::tcp::endpoint& endpoint);
  asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts and serves connections until `shutdown`; completes when the last connection has
  // closed. Never fails: a failed accept is logged and retried.
  asio::awaitable<void> run();

  // Graceful shutdown: the listener closes at once, idle HTTP/1.1 connections close, busy ones
  // close after their current response, HTTP/2 connections get GOAWAY and close when their
  // open streams have finished. With `deadline`, connections still open that long after the
  // call are closed and their handlers cancelled at their current wait. Idempotent; only the
  // first call's deadline counts. Thread-safe.
  void shutdown(std::optional<Duration> deadline = std::nullopt);

  // run() with a watcher: when `signal` completes, `shutdown(deadline)` starts; returns when the
  // server has drained. `signal` is cancelled if the server stops first.
  asio::awaitable<void> serve_until(asio::awaitable<void> signal, std::optional<Duration> deadline);

 private:
  asio::awaitable<void> serve();
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> wait_drained();
  asio::awaitable<void> wait_stopped();
  asio::awaitable<void> wait_for_room();
  void start_connection(asio::ip::tcp::socket socket);
  void connection_done(std::uint64_t id);
  // Connections not yet released, serving or not.
  std::size_t open_connections() const { return connections_.size() + releasing_; }
  void begin_shutdown(std::optional<Duration> deadline);
  asio::any_io_executor connection_executor();

  asio::any_io_executor executor_;
  std::vector<asio::any_io_executor> workers_;  // the Runtime's workers; empty: use strands
  asio::strand<asio::any_io_executor> strand_;  // guards everything below
  std::size_t next_worker_ = 0;
  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<asio::ssl::context> tls_;
  ConnectionLimits limits_;
  asio::ip::tcp::acceptor acceptor_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections_;  // serving
  std::size_t releasing_ = 0;  // done serving, being released on their executors
  std::size_t max_connections_;
  asio::steady_timer room_;  // cancelled when a connection closes while accepting waits
  std::uint64_t next_id_ = 0;
  bool stopping_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  asio::steady_timer stopped_;  // cancelled when shutdown begins
  asio::steady_timer drained_;  // cancelled when the last connection is gone after shutdown
};

}  // namespace velnor::http
