/*
 * Runs a server on a port the system picks and talks to it over a blocking socket, so tests can
 * look at exact bytes. The server's run() is held as a future from construction to destruction,
 * and its end is watched through that future. The raw connection gathers what it reads in one
 * buffer that is not emptied between calls.
 */
#include "support.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

namespace velnor::http::test {

TestServer::TestServer(Handler handler, std::shared_ptr<asio::ssl::context> tls,
                       const std::string& address)
    : server_(runtime_.executor(), std::move(handler), std::move(tls), ConnectionLimits{},
              runtime_.worker_executors()) {
  server_.bind({asio::ip::make_address(address), 0});
  port_ = server_.local_endpoint().port();
  run_ = asio::co_spawn(runtime_.io(), server_.run(), asio::use_future);
}

// The order matters: run() has to complete before the runtime stops, since the runtime carries
// that coroutine. The zero deadline keeps a hanging handler from holding the destructor up.
TestServer::~TestServer() {
  server_.shutdown(std::chrono::seconds(0));
  run_.wait();
  runtime_.shutdown();
}

bool TestServer::finished() const {
  return run_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void TestServer::wait_finished() { run_.wait(); }

RawConnection::RawConnection(unsigned short port) {
  socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  // An answer that never comes fails the test rather than hanging it.
  const timeval limit{60, 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

void RawConnection::write(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

// Also returns when a read fails, so callers must look for the marker in the result.
std::string RawConnection::read_until(const std::string& marker) {
  std::array<char, 4096> buf{};
  while (pending_.find(marker) == std::string::npos) {
    boost::system::error_code ec;
    auto n = socket_.read_some(asio::buffer(buf), ec);
    if (ec) break;
    pending_.append(buf.data(), n);
  }
  return pending_;
}

bool RawConnection::read_to_end(std::string& out) {
  std::array<char, 4096> buf{};
  for (;;) {
    boost::system::error_code ec;
    auto n = socket_.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::eof) break;
    if (ec) {
      out = pending_;
      // A reset counts as a close, since closing a socket with unread bytes can make TCP send one.
      return ec == asio::error::connection_reset;
    }
    pending_.append(buf.data(), n);
  }
  out = pending_;
  return true;
}

void RawConnection::shutdown_send() { socket_.shutdown(asio::ip::tcp::socket::shutdown_send); }

TlsFiles make_self_signed(const TempDir& dir) {
  const auto [cert, key] = velnor::test::make_tls_pair(dir.path());
  return {read_file(cert), read_file(key)};
}

}  // namespace velnor::http::test
