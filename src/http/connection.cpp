#include "http/connection.h"

#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "common/log.h"
#include "http/address.h"
#include "http/http1.h"
#include "http/http2.h"

namespace velnor::http {

namespace {

namespace log = common::log;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr std::size_t kReadSize = 16 * 1024;

std::string_view buffered(const boost::beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// True when `buffer` holds the HTTP/2 preface, false as soon as it cannot; nullopt when the
// connection ends first.
template <class Stream>
asio::awaitable<std::optional<bool>> detect_http2(Stream& stream, boost::beast::flat_buffer& buffer) {
  for (;;) {
    auto have = buffered(buffer);
    auto n = std::min(have.size(), kPreface.size());
    if (have.substr(0, n) != kPreface.substr(0, n)) co_return false;
    if (have.size() >= kPreface.size()) co_return true;
    auto [ec, read] = co_await stream.async_read_some(buffer.prepare(kReadSize),
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    buffer.commit(read);
  }
}

}  // namespace

asio::awaitable<Response> call_handler(const Handler& handler, Request& request) {
  try {
    co_return co_await handler(request);
  } catch (const std::exception& e) {
    log::error("velnor_http", "handler failed", {{"error", e.what()}});
  } catch (...) {
    log::error("velnor_http", "handler failed", {{"error", "unknown error"}});
  }
  Response failed;
  failed.status = 500;
  co_return failed;
}

void log_connection_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      log::debug("velnor_http", "connection ended", {{"error", e.what()}});
      return;
    }
    log::error("velnor_sync_server", "connection failed", {{"error", e.what()}});
  } catch (const std::exception& e) {
    log::error("velnor_sync_server", "connection failed", {{"error", e.what()}});
  } catch (...) {
    log::error("velnor_sync_server", "connection failed", {{"error", "unknown error"}});
  }
}

void log_limit_end(ConnectionInfo& info, std::string_view limit) {
  if (info.ended_by_limit) return;
  info.ended_by_limit = true;
  const std::string peer = info.peer ? socket_address_text(*info.peer) : std::string("local");
  log::info("velnor_sync_server::http", "connection ended at a limit",
            {{"peer", peer}, {"limit", limit}});
}

Connection::Connection(asio::ip::tcp::socket socket, std::shared_ptr<const Handler> handler,
                       std::shared_ptr<asio::ssl::context> tls, const ConnectionLimits& limits)
    : socket_(std::move(socket)),
      info_{std::move(handler), std::nullopt},
      tls_(std::move(tls)),
      deadline_(socket_.get_executor(), limits.head, cancel_),
      write_deadline_(socket_.get_executor(), limits.write, write_stalled_) {
  // Closing (not only cancelling) makes every later write fail at once, whatever the protocol
  // or the handler would still try to send.
  write_stalled_.slot().assign([this](asio::cancellation_type) {
    log_limit_end(info_, "write_limit");
    close_now();
  });
  // The first request head (or TLS handshake and head) is due from now.
  deadline_.arm();
  boost::system::error_code ec;
  auto peer = socket_.remote_endpoint(ec);
  if (!ec) info_.peer = peer;
}

asio::awaitable<void> Connection::serve() {
  auto self = shared_from_this();
  // A head deadline that passes cancels the protocol at its current wait (a read for the
  // head) through cancel_.
  co_await serve_guarded();
  boost::system::error_code ec;
  socket_.close(ec);
  // Nothing may reach into the connection once it is released: a timer that woke at its
  // limit now finds its deadline closed.
  deadline_.close();
  write_deadline_.close();
  write_stalled_.slot().clear();
}

asio::awaitable<void> Connection::serve_guarded() {
  try {
    if (tls_) {
      co_await serve_tls();
    } else {
      co_await serve_plain();
    }
  } catch (...) {
    log_connection_failure(std::current_exception());
  }
  session_ = nullptr;
}

void Connection::stop() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    if (self->session_) {
      self->session_->stop();
    } else {
      // Still in the handshake or before the first request: nothing to finish.
      boost::system::error_code ec;
      self->socket_.cancel(ec);
    }
  });
}

void Connection::abort() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close_now(); });
}

void Connection::close_now() {
  boost::system::error_code ec;
  socket_.close(ec);
  cancel_.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Connection::serve_plain() {
  boost::beast::flat_buffer buffer;
  if (stopping_) co_return;
  auto http2 = co_await detect_http2(socket_, buffer);
  if (!http2) {
    // A preface begun and not finished in time; a connection that sent nothing is as idle as
    // one between requests.
    if (deadline_.passed() && buffer.size() > 0) log_limit_end(info_, "head_limit");
    co_return;
  }
  if (*http2) {
    auto session = std::make_shared<Http2Session<asio::ip::tcp::socket>>(
        socket_, socket_, info_, deadline_, write_deadline_, buffered(buffer));
    // The session has its own copy of what was read; this buffer is not needed again.
    buffer = boost::beast::flat_buffer();
    session_ = session.get();
    if (stopping_) session->stop();
    co_await session->run();
  } else {
    Http1Session<asio::ip::tcp::socket> session(socket_, socket_, info_, deadline_, write_deadline_,
                                                cancel_, std::move(buffer), stopping_);
    session_ = &session;
    co_await session.run();
  }
  session_ = nullptr;
}

asio::awaitable<void> Connection::serve_tls() {
  using TlsStream = asio::ssl::stream<asio::ip::tcp::socket&>;
  TlsStream stream(socket_, *tls_);
  {
    asio::steady_timer limit(socket_.get_executor(), kHandshakeLimit);
    auto result = co_await (
        stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable)) ||
        limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() != 0 || std::get<0>(std::get<0>(result)) || stopping_) co_return;
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpn_len);
  if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) == "h2") {
    auto session =
        std::make_shared<Http2Session<TlsStream>>(stream, socket_, info_, deadline_, write_deadline_,
                                                  std::string_view());
    session_ = session.get();
    co_await session->run();
  } else {
    Http1Session<TlsStream> session(stream, socket_, info_, deadline_, write_deadline_, cancel_,
                                    boost::beast::flat_buffer(), false);
    session_ = &session;
    co_await session.run();
  }
  session_ = nullptr;
}

}  // namespace velnor::http
