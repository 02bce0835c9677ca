// Test support for the HTTP server: a Server on a loopback port with a test handler, a raw
// socket client and TLS material as PEM text; the libcurl client and the temporary
// directories come from the shared test support.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/runtime.h"
#include "support/files.h"
#include "support/http_client.h"
#include "http/server.h"

namespace velnor::http::test {

namespace asio = boost::asio;

// A server of `handler` on `address`:0, running on its own runtime until destroyed.
class TestServer {
 public:
  TestServer(Handler handler, std::shared_ptr<asio::ssl::context> tls = nullptr,
             const std::string& address = "127.0.0.1");
  ~TestServer();

  unsigned short port() const { return port_; }
  Server& server() { return server_; }
  // True once run() has completed.
  bool finished() const;
  void wait_finished();

 private:
  common::Runtime runtime_{4};
  Server server_;
  unsigned short port_ = 0;
  std::future<void> run_;
};

using velnor::test::Call;
using velnor::test::Client;
using velnor::test::Protocol;
using velnor::test::Reply;

// A blocking TCP connection for requests written byte by byte.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port);
  void write(const std::string& bytes);
  // Reads until `marker` has arrived (returns everything read so far) or the peer closes.
  std::string read_until(const std::string& marker);
  // Reads until the peer closes the connection; true when it did.
  bool read_to_end(std::string& out);
  void shutdown_send();

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  std::string pending_;
};

using velnor::test::read_file;
using velnor::test::run_command;
using velnor::test::TempDir;

// A self-signed P-256 certificate for "localhost" and its PKCS#8 key, as PEM text.
struct TlsFiles {
  std::string cert;
  std::string key;
};
TlsFiles make_self_signed(const TempDir& dir);

}  // namespace velnor::http::test
