// Test support: a Server on a loopback port with a test handler, a libcurl client, a raw
// socket client and TLS material made with the openssl program.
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

enum class Protocol { http1, h2c, tls_http1, tls_h2 };

struct Reply {
  long status = 0;
  long version = 0;  // CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2_0
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as received
  std::string error;  // libcurl's text when the transfer failed
  long connects = 0;  // new connections the transfer opened
};

struct Call {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
};

// One libcurl transfer; `reuse` keeps one easy handle (and its connection) across calls.
class Client {
 public:
  Client(unsigned short port, Protocol protocol, const std::string& host = "127.0.0.1");
  ~Client();
  Reply send(const Call& call);

 private:
  void* curl_;
  std::string base_;
  Protocol protocol_;
};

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

// Runs a shell command, returns its standard output (and error, merged) and exit status.
std::pair<int, std::string> run_command(const std::string& command);

// A temporary directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::string& path);

// A self-signed P-256 certificate for "localhost" and its PKCS#8 key, as PEM text.
struct TlsFiles {
  std::string cert;
  std::string key;
};
TlsFiles make_self_signed(const TempDir& dir);

}  // namespace velnor::http::test
