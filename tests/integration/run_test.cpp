// The run command of the real server: start-up failures, graceful shutdown on SIGINT, and
// serving on PostgreSQL.
#include "server_process.h"
#include "temp_dir.h"
#include "test_db.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velnor::integration {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void sqlite_exec(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

bool logged_service_started(const fs::path& data, unsigned short port) {
  for (const auto& e : read_log_events(data)) {
    if (e["fields"]["message"] == "service started") {
      return e["target"] == "velnor_sync_server" && e["level"] == "INFO" &&
             e["fields"]["listen"] == "127.0.0.1:" + std::to_string(port) &&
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
  Run() : port_(free_port()), data_(dir_.path() / "data"), config_(default_config(port_)) {}

  void use_tls() {
    const auto [cert, key] = make_tls_pair(dir_.path());
    config_["tls_cert"] = cert.string();
    config_["tls_key"] = key.string();
  }

  // Starts the server and waits until it accepts connections.
  ServerProcess& start() {
    write_config(data_, config_);
    server_.emplace(data_);
    EXPECT_TRUE(server_->wait_listening(port_));
    return *server_;
  }

  // Runs the server to its end (for start-ups that fail).
  std::pair<int, std::string> run_to_end() {
    write_config(data_, config_);
    ServerProcess server(data_);
    return server.wait();
  }

  // A login request whose handler is waiting for the rest of its body (it has answered
  // "100 Continue"); the body is sent by finish_request.
  std::unique_ptr<RawClient> request_in_flight(bool tls) {
    auto client = std::make_unique<RawClient>(port_, tls);
    client->write("POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: application/json\r\nContent-Length: 4\r\n"
                  "Expect: 100-continue\r\n\r\n");
    const std::string interim = client->read_until("\r\n\r\n");
    EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
    return client;
  }

  TempDir dir_;
  unsigned short port_;
  fs::path data_;
  nlohmann::ordered_json config_;
  std::optional<ServerProcess> server_;
};

TEST_F(Run, FailsOnAnAddressInUseAfterLoggingTheStart) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  const auto [status, err] = run_to_end();
  ::close(fd);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: Address already in use\n");
  EXPECT_TRUE(logged_service_started(data_, port_));
}

TEST_F(Run, RefusesAKeyFileWithTwoKeys) {
  use_tls();
  const fs::path key = config_["tls_key"].get<std::string>();
  const std::string one = read_text(key);
  write_file(key, one + one);
  const auto [status, err] = run_to_end();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: private key format not supported\n");
  EXPECT_TRUE(logged_service_started(data_, port_));
}

TEST_F(Run, RefusesAKeyFileWithACertificateOnly) {
  use_tls();
  write_file(config_["tls_key"].get<std::string>(),
             read_text(config_["tls_cert"].get<std::string>()));
  const auto [status, err] = run_to_end();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: private key format not supported\n");
}

TEST_F(Run, ReportsAMissingTlsFileWithoutItsName) {
  use_tls();
  config_["tls_cert"] = (dir_.path() / "absent.pem").string();
  const auto [status, err] = run_to_end();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: No such file or directory\n");
}

TEST_F(Run, WrapsADatabaseFailure) {
  config_["database"] = "postgres";
  config_["database_url"] = "postgres://velnor@127.0.0.1:1/velnor";
  const auto [status, err] = run_to_end();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.rfind("Error: 打开服务数据库失败\n\nCaused by:\n    ", 0), 0u) << err;
  EXPECT_EQ(read_text(data_ / "public" / "status.json"),
            R"({"url":"http://127.0.0.1:)" + std::to_string(port_) + R"("})");
}

TEST_F(Run, AnInvalidConfigurationFailsWithoutOfferingTheSetupWizard) {
  fs::create_directories(data_);
  write_file(data_ / "config.json", R"({"backup_hours":0})");
  ServerProcess server(data_);
  const auto [status, err] = server.wait();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: 备份、记录保留或配额超出允许范围\n");
  EXPECT_FALSE(fs::exists(data_ / "setup-token.txt"));
}

TEST_F(Run, ACommittedPendingInitialisationIsCompletedBeforeServing) {
  const unsigned short port = free_port();
  auto config = default_config(port);
  write_config(data_, config);
  {
    ServerProcess first(data_);  // creates the database
    ASSERT_TRUE(first.wait_listening(port));
    first.interrupt();
    ASSERT_EQ(first.wait().first, 0);
  }
  fs::remove(data_ / "config.json");
  write_file(data_ / "initialization.pending",
             R"({"config":)" + config.dump() + R"(,"marker":"M"})");
  sqlite_exec(data_ / "sync.sqlite",
              "INSERT INTO vn_meta(key,value) VALUES('bootstrap_marker','M')");
  ServerProcess server(data_);
  ASSERT_TRUE(server.wait_listening(port));
  EXPECT_FALSE(fs::exists(data_ / "initialization.pending"));
  EXPECT_FALSE(fs::exists(data_ / "setup-token.txt"));
  EXPECT_TRUE(fs::exists(data_ / "config.json"));
  server.interrupt();
  EXPECT_EQ(server.wait().first, 0);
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
  EXPECT_TRUE(wait_refused(port_));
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
  EXPECT_TRUE(wait_refused(port_));
  server.interrupt();
  EXPECT_EQ(server.wait().first, 128 + SIGINT);
}

TEST_F(Run, TlsShutdownCutsARequestAfterTheDeadline) {
  use_tls();
  ServerProcess& server = start();
  auto client = request_in_flight(true);
  server.interrupt();
  EXPECT_TRUE(wait_refused(port_));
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
  EXPECT_EQ(negotiate(port_, TLS1_3_VERSION), "h2");
  EXPECT_EQ(negotiate(port_, TLS1_2_VERSION), "h2");
  EXPECT_EQ(negotiate(port_, TLS1_1_VERSION), "refused");
  server.interrupt();
  EXPECT_EQ(server.wait().first, 0);
}

TEST_F(Run, ServesOnPostgresql) {
  if (std::getenv("VELNOR_TEST_PG_URL") == nullptr) GTEST_SKIP() << "VELNOR_TEST_PG_URL is not set";
  // A schema of its own: other tests migrate the same database at the same time.
  const db::testing::TestDatabase database(db::testing::Engine::postgres);
  config_["database"] = "postgres";
  config_["database_url"] = database.url();
  ServerProcess& server = start();
  const Reply r = send(port_, Protocol::http1, {.target = "/healthz"});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ok","version":"0.1.1"})");
  server.interrupt();
  const auto [status, err] = server.wait();
  EXPECT_EQ(status, 0) << err;
}

}  // namespace
}  // namespace velnor::integration
