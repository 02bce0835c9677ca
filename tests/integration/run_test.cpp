// The run command of the real server: start-up failures, graceful shutdown on SIGINT, and
// serving on PostgreSQL.
#include "support/server_process.h"
#include "support/files.h"
#include "support/pg.h"
#include "support/test_db.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace velnor::test {
namespace {

namespace fs = std::filesystem;

bool logged_service_started(const ServerProcess& server) {
  for (const auto& e : server.log_events()) {
    if (e["fields"]["message"] == "service started") {
      return e["target"] == "velnor_sync_server" && e["level"] == "INFO" &&
             e["fields"]["listen"] == server.address() &&
             e["fields"]["database"] == "sqlite";
    }
  }
  return false;
}

// A blocking client connection, plain or TLS, for requests written by hand.
class RawClient {
 public:
  RawClient(unsigned short port, bool tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      const unsigned char alpn[] = "\x08http/1.1";
      SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn - 1);
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
    }
  }
  ~RawClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  void write(const std::string& bytes) {
    const int n = ssl_ ? SSL_write(ssl_, bytes.data(), int(bytes.size()))
                       : int(::write(fd_, bytes.data(), bytes.size()));
    if (n != int(bytes.size())) throw std::runtime_error("write failed");
  }
  // Reads until `marker` has arrived or the connection ends; returns all read so far.
  std::string read_until(const std::string& marker) {
    while (received_.find(marker) == std::string::npos && read_some()) {
    }
    return received_;
  }
  // Reads until the connection ends; returns all read.
  std::string read_to_end() {
    while (read_some()) {
    }
    return received_;
  }

 private:
  bool read_some() {
    char buf[4096];
    const int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : int(::read(fd_, buf, sizeof buf));
    if (n <= 0) return false;
    received_.append(buf, std::size_t(n));
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string received_;
};

class Run : public ::testing::Test {
 protected:
  void use_tls() {
    const auto [cert, key] = make_tls_pair(server_.dir());
    server_.config["tls_cert"] = cert.string();
    server_.config["tls_key"] = key.string();
  }

  // Starts the server and waits until it accepts connections.
  ServerProcess& start() {
    server_.start_ready();
    return server_;
  }

  // Runs the server to its end (for start-ups that fail).
  std::pair<int, std::string> run_to_end() {
    server_.start();
    return server_.wait();
  }

  // A login request whose handler is waiting for the rest of its body (it has answered
  // "100 Continue"); the body is sent by finish_request.
  std::unique_ptr<RawClient> request_in_flight(bool tls) {
    auto client = std::make_unique<RawClient>(server_.port(), tls);
    client->write("POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: application/json\r\nContent-Length: 4\r\n"
                  "Expect: 100-continue\r\n\r\n");
    const std::string interim = client->read_until("\r\n\r\n");
    EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
    return client;
  }

  ServerProcess server_;
};

TEST_F(Run, FailsOnAnAddressInUseAfterLoggingTheStart) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  const auto [status, err] = run_to_end();
  ::close(fd);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: Address already in use\n");
  EXPECT_TRUE(logged_service_started(server_));
}

TEST_F(Run, RefusesAKeyFileWithTwoKeys) {
  use_tls();
  const fs::path key = server_.config["tls_key"].get<std::string>();
  const std::string one = read_file(key);
  write_file(key, one + one);
  const auto [status, err] = run_to_end();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: private key format not supported\n");
  EXPECT_TRUE(logged_service_started(server_));
}

TEST_F(Run, RefusesAKeyFileWithACertificateOnly) {
  use_tls();
  write_file(server_.config["tls_key"].get<std::string>(),
             read_file(server_.config["tls_cert"].get<std::string>()));
  const auto [status, err] = run_to_end();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: private key format not supported\n");
}

TEST_F(Run, ReportsAMissingTlsFileWithoutItsName) {
  use_tls();
  server_.config["tls_cert"] = (server_.dir() / "absent.pem").string();
  const auto [status, err] = run_to_end();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: No such file or directory\n");
}

TEST_F(Run, WrapsADatabaseFailure) {
  server_.config["database"] = "postgres";
  server_.config["database_url"] = "postgres://velnor@127.0.0.1:1/velnor";
  const auto [status, err] = run_to_end();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.rfind("Error: 打开服务数据库失败\n\nCaused by:\n    ", 0), 0u) << err;
  EXPECT_EQ(read_file(server_.data_dir() / "public" / "status.json"),
            R"({"url":"http://)" + server_.address() + R"("})");
}

TEST_F(Run, FailsWithoutAConfiguration) {
  server_.config = nullptr;
  const auto [status, err] = run_to_end();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: No such file or directory\n");
}

TEST_F(Run, ShutsDownOnInterrupt) {
  ServerProcess& server = start();
  server.interrupt();
  const auto [status, err] = server.wait();
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(err, "");
}

TEST_F(Run, PlainShutdownWaitsForTheRequestInFlight) {
  ServerProcess& server = start();
  auto client = request_in_flight(false);
  server.interrupt();
  EXPECT_TRUE(wait_refused(server_.port()));
  EXPECT_TRUE(server.running());
  client->write("{}{}");
  const std::string reply = client->read_to_end();
  EXPECT_NE(reply.find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"({"error":"JSON 格式错误"})"), std::string::npos) << reply;
  const auto [status, err] = server.wait();
  EXPECT_EQ(status, 0) << err;
}

TEST_F(Run, ASecondInterruptWhileDrainingEndsAtOnce) {
  ServerProcess& server = start();
  auto client = request_in_flight(false);
  server.interrupt();
  EXPECT_TRUE(wait_refused(server_.port()));
  server.interrupt();
  EXPECT_EQ(server.wait().first, 128 + SIGINT);
}

TEST_F(Run, TlsShutdownCutsARequestAfterTheDeadline) {
  use_tls();
  ServerProcess& server = start();
  auto client = request_in_flight(true);
  server.interrupt();
  EXPECT_TRUE(wait_refused(server_.port()));
  // The request never completes: the server closes it when the drain limit has passed.
  const std::string reply = client->read_to_end();
  EXPECT_EQ(reply.find("HTTP/1.1 4"), std::string::npos) << reply;
  const auto [status, err] = server.wait();
  EXPECT_EQ(status, 0) << err;
}

// The protocol the server settles on with a client limited to `max_version` that offers h2
// and http/1.1: "h2" after a handshake, "refused" when the handshake fails.
std::string negotiate(unsigned short port, int max_version) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "no connection";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);  // so that the client itself may offer TLS 1.1
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, max_version);
  const unsigned char alpn[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn - 1);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string result = "refused";
  if (SSL_connect(ssl) == 1) {
    const unsigned char* proto = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl, &proto, &length);
    result = std::string(reinterpret_cast<const char*>(proto), length);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return result;
}

TEST_F(Run, TlsOffersH2AndRefusesTls11) {
  use_tls();
  ServerProcess& server = start();
  EXPECT_EQ(negotiate(server_.port(), TLS1_3_VERSION), "h2");
  EXPECT_EQ(negotiate(server_.port(), TLS1_2_VERSION), "h2");
  EXPECT_EQ(negotiate(server_.port(), TLS1_1_VERSION), "refused");
  server.interrupt();
  EXPECT_EQ(server.wait().first, 0);
}

TEST_F(Run, ServesOnPostgresql) {
  VELNOR_REQUIRE_PG();
  // A schema of its own: other tests migrate the same database at the same time.
  const TestDatabase database(Engine::postgres);
  database.use_in(server_.config);
  ServerProcess& server = start();
  const Reply r = server.send({.target = "/healthz"});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ok","version":"0.1.1"})");
  server.interrupt();
  const auto [status, err] = server.wait();
  EXPECT_EQ(status, 0) << err;
}

}  // namespace
}  // namespace velnor::test
