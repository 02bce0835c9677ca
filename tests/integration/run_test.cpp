// The run command of the real server: start-up failures, graceful shutdown on SIGINT, and
// serving on PostgreSQL.
#include "common/cpus.h"
#include "security/base64.h"
#include "security/digest.h"
#include "support/server_process.h"
#include "support/files.h"
#include "support/pg.h"
#include "support/test_db.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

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
  // `receive_buffer`, when given, shrinks the socket's receive buffer before connecting.
  RawClient(unsigned short port, bool tls, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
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

  // Starts the server with the write limit shortened to kWriteLimit.
  ServerProcess& start_with_write_limit() {
    server_.start_ready({.env = {{"VELNOR_TEST_WRITE_LIMIT_MS", std::to_string(kWriteLimit.count())}}});
    return server_;
  }

  // A client that asks for the console script kUnread times in one go and reads none of it.
  std::unique_ptr<RawClient> unread_downloads(bool tls) {
    auto client = std::make_unique<RawClient>(server_.port(), tls, 4096);
    std::string requests;
    for (int i = 0; i < kUnread; ++i) requests += "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    client->write(requests);
    return client;
  }

  // Waits until the log of the data directory has `count` connections closed at the write
  // limit; false when a minute passes first. A line being written may not be whole yet: it is
  // read again.
  bool logged_write_limit_ends(std::size_t count) {
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         std::chrono::steady_clock::now() < end;) {
      try {
        std::size_t ends = 0;
        for (const auto& e : server_.log_events()) {
          ends += e["fields"]["message"] == "connection ended at a limit" &&
                  e["fields"]["limit"] == "write_limit";
        }
        if (ends >= count) return true;
      } catch (const nlohmann::json::parse_error&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // True when the server has ended within `limit`; else it is killed.
  bool ends_within(std::chrono::seconds limit) {
    for (const auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
      if (!server_.running()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    server_.stop(SIGKILL);
    return false;
  }

  static constexpr std::chrono::milliseconds kWriteLimit{1500};
  // Far more answers than the socket buffers between the two ends hold.
  static constexpr int kUnread = 1000;

  ServerProcess server_;
};

std::size_t answers_in(const std::string& bytes) {
  std::size_t n = 0;
  for (auto at = bytes.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
       at = bytes.find("HTTP/1.1 200 OK\r\n", at + 1)) {
    ++n;
  }
  return n;
}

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

TEST_F(Run, AnInvalidConfigurationFailsWithoutOfferingTheSetupWizard) {
  server_.config["backup_hours"] = 0;
  const auto [status, err] = run_to_end();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: 备份、记录保留或配额超出允许范围\n");
  EXPECT_FALSE(fs::exists(server_.data_dir() / "setup-token.txt"));
}

TEST_F(Run, ACommittedPendingInitialisationIsCompletedBeforeServing) {
  start();  // creates the database
  ASSERT_EQ(server_.stop(), 0);
  const fs::path data = server_.data_dir();
  fs::remove(data / "config.json");
  write_file(data / "initialization.pending",
             R"({"config":)" + server_.config.dump() + R"(,"marker":"M"})");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data / "sync.sqlite").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO vn_meta(key,value) VALUES('bootstrap_marker','M')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  server_.config = nullptr;  // config.json comes from the pending file
  start();
  EXPECT_FALSE(fs::exists(data / "initialization.pending"));
  EXPECT_FALSE(fs::exists(data / "setup-token.txt"));
  EXPECT_TRUE(fs::exists(data / "config.json"));
  EXPECT_EQ(server_.stop(), 0);
}

TEST_F(Run, ShutsDownOnInterrupt) {
  ServerProcess& server = start();
  server.interrupt();
  const auto [status, err] = server.wait();
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(err, "");
}

// A clean shutdown leaves the SQLite log empty, even while another connection has the file
// open (SQLite itself removes the log only when the last connection closes).
TEST_F(Run, ShutdownEmptiesTheWriteAheadLog) {
  start();
  const fs::path file = server_.data_dir() / "sync.sqlite";
  const fs::path log = server_.data_dir() / "sync.sqlite-wal";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 15000);
  // Megabytes of pages in the log, more than an automatic checkpoint cuts back.
  EXPECT_EQ(sqlite3_exec(db,
                         "PRAGMA wal_autocheckpoint=0;"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
                         "INSERT INTO vn_meta(key,value) SELECT 'filler'||i, hex(randomblob(2000)) "
                         "FROM n",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  ASSERT_GT(fs::file_size(log), 1u << 20);
  EXPECT_EQ(server_.stop(), 0) << server_.err();
  EXPECT_TRUE(!fs::exists(log) || fs::file_size(log) == 0) << fs::file_size(log);
  sqlite3_close(db);
}

// A body of about `size` bytes for generation `generation`, told apart from every other one.
std::string upload_of(std::int64_t generation, std::size_t size) {
  std::string plain(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull * std::uint64_t(generation + 1);
  for (char& c : plain) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>('a' + x % 26);
  }
  return plain;
}

nlohmann::json bundle_of(const std::string& plain) {
  return {{"ciphertext", security::encode_base64(plain)},
          {"format_version", 1},
          {"nonce", security::encode_base64(std::string(12, 'n'))},
          {"sha256", security::sha256_hex(plain)}};
}

// Killed while uploads go on and the log is being copied back, the server has every answered
// write when it starts again: a copy never lets the log go before the database has the pages.
// A new account named `name` on `server`, with its key envelope, ready for uploads: the
// Authorization header of its session.
std::string register_writer(ServerProcess& server, const std::string& name) {
  const Reply reg = server.send(
      {"POST", "/api/v1/auth/register", {"Content-Type: application/json"},
       nlohmann::json{{"name", name}, {"password", "password1"}, {"device_id", ""}}.dump()});
  EXPECT_EQ(reg.status, 200) << reg.body;
  if (reg.status != 200) return {};
  const std::string auth =
      "Authorization: Bearer " + nlohmann::json::parse(reg.body).at("session_token").get<std::string>();
  const nlohmann::json key = {{"kdf", {{"name", "argon2id"}}},
                               {"nonce", security::encode_base64(std::string(12, 'k'))},
                               {"wrapped_key", security::encode_base64(std::string(32, 'w'))}};
  const Reply envelope = server.send({"PUT",
                                      "/api/v1/sync/key-envelope",
                                      {auth, "Content-Type: application/json", "If-Match: 0"},
                                      key.dump()});
  EXPECT_EQ(envelope.status, 200) << envelope.body;
  return auth;
}

TEST_F(Run, AKillDuringCheckpointsLosesNoAnsweredWrite) {
  server_.config["registration"] = true;
  server_.config["backup_enabled"] = false;
  start();
  const std::string auth = register_writer(server_, "writer");
  ASSERT_FALSE(testing::Test::HasFailure());
  const fs::path file = server_.data_dir() / "sync.sqlite";
  const fs::file_time_type before = fs::last_write_time(file);

  // 1 MiB bodies: the log passes the checkpoint threshold every dozen uploads.
  constexpr std::size_t kBody = 1 << 20;
  std::atomic<std::int64_t> answered = 0;
  std::atomic<bool> ended = false;
  std::string refused;
  std::thread uploads([&] {
    Client client(server_.port(), Protocol::http1);
    for (std::int64_t g = 0;; ++g) {
      const Reply r = client.send({"PUT",
                                   "/api/v1/sync/bundles/lexicon",
                                   {auth, "Content-Type: application/json",
                                    "If-Match: " + std::to_string(g)},
                                   bundle_of(upload_of(g + 1, kBody)).dump()});
      if (r.status != 200) {  // the server is gone, or refused the upload
        refused = std::to_string(r.status) + " " + r.body;
        ended = true;
        return;
      }
      answered = g + 1;
    }
  });
  // Only a checkpoint writes to the database file itself (a bundle replaced reuses its pages,
  // so the file hardly grows): once it has been written, a copy has gone through, and more
  // follow while the uploads go on.
  while (!ended && fs::last_write_time(file) == before) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool refused_early = ended;
  server_.stop(SIGKILL);
  uploads.join();
  ASSERT_FALSE(refused_early) << refused;
  const std::int64_t last = answered;
  ASSERT_GT(last, 0);
  start();
  const Reply got = server_.send({"GET", "/api/v1/sync/bundles/lexicon", {auth}});
  ASSERT_EQ(got.status, 200) << got.body;
  const nlohmann::json bundle = got.json();
  const std::int64_t stored = bundle.at("generation");
  // The upload in flight at the kill may have been written without its answer.
  ASSERT_TRUE(stored == last || stored == last + 1) << stored << " after " << last;
  EXPECT_EQ(bundle.at("ciphertext"), security::encode_base64(upload_of(stored, kBody)));
  EXPECT_EQ(server_.stop(), 0) << server_.err();
}

// A failed sync of the log (one fdatasync of sync.sqlite-wal fails with EIO, as a write-back
// error does) ends the server at once, by the signal its service unit restarts on: SIGABRT, as
// Restart=on-abnormal restarts after a signal and not after an exit status. Nothing is
// answered 200 after the first answer that is not, the log names the file and the error, and
// started again the server has every answered write.
TEST_F(Run, AFailedLogSyncEndsTheServerBySignal) {
  server_.config["registration"] = true;
  server_.config["backup_enabled"] = false;
  const fs::path trigger = server_.dir() / "fail-log-sync";
  // An address sanitizer's runtime would otherwise refuse a library loaded before it.
  std::string asan = "verify_asan_link_order=0";
  if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
  server_.start_ready({.env = {{"LD_PRELOAD", VELNOR_FAIL_LOG_SYNC_LIBRARY},
                               {"VELNOR_TEST_FAIL_LOG_SYNC", trigger.string()},
                               {"ASAN_OPTIONS", asan}}});
  constexpr int kDevices = 4;
  constexpr std::size_t kBody = 2048;
  constexpr std::int64_t kBefore = 3;  // uploads answered by each device before the failure
  std::vector<std::string> auths;
  for (int d = 0; d < kDevices; ++d) {
    auths.push_back(register_writer(server_, "device" + std::to_string(d)));
  }
  ASSERT_FALSE(testing::Test::HasFailure());

  struct Device {
    std::atomic<std::int64_t> answered = 0;  // uploads answered 200
    std::vector<std::string> faults;
  };
  std::vector<Device> devices(kDevices);
  std::vector<std::thread> threads;
  for (int d = 0; d < kDevices; ++d) {
    threads.emplace_back([&, d] {
      Device& device = devices[static_cast<std::size_t>(d)];
      const std::string& auth = auths[static_cast<std::size_t>(d)];
      Client client(server_.port(), Protocol::http1);
      std::string refused;  // the first answer that was not 200
      // PUT and GET until the server is gone (no answer at all).
      for (;;) {
        const std::int64_t g = device.answered;
        const Reply up = client.send({"PUT",
                                      "/api/v1/sync/bundles/config",
                                      {auth, "Content-Type: application/json",
                                       "If-Match: " + std::to_string(g)},
                                      bundle_of(upload_of(g + 1, kBody)).dump()});
        const Reply down =
            up.status == 0 ? up : client.send({"GET", "/api/v1/sync/bundles/config", {auth}});
        for (const Reply* r : {&up, &down}) {
          if (r->status == 200 && !refused.empty()) {
            device.faults.push_back("200 after " + refused + ": " + r->body);
          } else if (r->status != 200 && r->status != 0 && refused.empty()) {
            refused = std::to_string(r->status) + " " + r->body;
          }
        }
        if (up.status == 0 || down.status == 0 || !device.faults.empty()) return;
        if (up.status == 200 && refused.empty()) device.answered = g + 1;
      }
    });
  }
  auto all_answered = [&] {
    return std::all_of(devices.begin(), devices.end(),
                       [&](const Device& d) { return d.answered >= kBefore; });
  };
  while (!all_answered() && server_.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ofstream(trigger).put('1');
  const bool ended = ends_within(std::chrono::seconds(60));
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(server_.stop(), 128 + SIGABRT) << server_.err();
  for (const Device& d : devices) {
    EXPECT_EQ(d.faults, std::vector<std::string>{});
    EXPECT_GE(d.answered, kBefore);
  }
  bool logged = false;
  for (const auto& e : server_.log_events()) {
    if (e["fields"]["message"] != "log sync failed") continue;
    logged = true;
    EXPECT_EQ(e["level"], "ERROR");
    EXPECT_EQ(e["target"], "velnor_sql");
    EXPECT_EQ(e["fields"]["file"], (server_.data_dir() / "sync.sqlite-wal").string());
    EXPECT_EQ(e["fields"]["error"], "Input/output error");
  }
  EXPECT_TRUE(logged) << server_.log_tail();

  start();
  for (int d = 0; d < kDevices; ++d) {
    SCOPED_TRACE("device " + std::to_string(d));
    const std::int64_t answered = devices[static_cast<std::size_t>(d)].answered;
    const Reply got = server_.send(
        {"GET", "/api/v1/sync/bundles/config", {auths[static_cast<std::size_t>(d)]}});
    ASSERT_EQ(got.status, 200) << got.body;
    const std::int64_t stored = got.json().at("generation");
    // The upload in flight at the failure may be there without its answer.
    ASSERT_TRUE(stored == answered || stored == answered + 1) << stored << " after " << answered;
    EXPECT_EQ(got.json().at("ciphertext"), security::encode_base64(upload_of(stored, kBody)));
  }
  EXPECT_EQ(server_.stop(), 0) << server_.err();
}

// Accounts uploading to every namespace back to back: no write then finds the log fully copied
// on its own, yet the log stays within twice its limit (64 MiB) and the commit that passes it,
// and every upload is answered.
TEST_F(Run, TheLogStaysBoundedUnderUploadsBackToBack) {
  server_.config["registration"] = true;
  server_.config["backup_enabled"] = false;
  // An upload waits for the two bundle permits behind a dozen others: under a sanitizer that
  // can take longer than the request limit.
  server_.start_ready({.env = {{"VELNOR_TEST_REQUEST_LIMIT_MS", "600000"}}});
  constexpr int kAccounts = 8;
  constexpr int kUploads = 3;  // by each account into each namespace
  // About 5.6 MB of body each: the log would take 400 MB of them.
  constexpr std::size_t kBody = std::size_t{4} << 20;
  constexpr std::uintmax_t kBound = std::uintmax_t{200} << 20;
  const std::vector<std::string> names = {"skins", "config", "lexicon"};
  std::vector<std::string> auths;
  for (int a = 0; a < kAccounts; ++a) {
    auths.push_back(register_writer(server_, "writer" + std::to_string(a)));
  }
  ASSERT_FALSE(testing::Test::HasFailure());
  const std::string body = bundle_of(upload_of(1, kBody)).dump();
  const fs::path log = server_.data_dir() / "sync.sqlite-wal";
  auto log_size = [&] {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(log, ec);
    return ec ? 0 : size;
  };

  // The file keeps its size until a restarted log is cut back: a sample now and then sees
  // every peak.
  std::atomic<int> uploading = kAccounts * static_cast<int>(names.size());
  std::uintmax_t largest = 0;
  std::thread sampler([&] {
    while (uploading > 0) {
      largest = std::max(largest, log_size());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::string> refused(static_cast<std::size_t>(uploading));
  std::vector<std::thread> uploads;
  for (int a = 0; a < kAccounts; ++a) {
    for (std::size_t n = 0; n < names.size(); ++n) {
      const std::size_t slot = static_cast<std::size_t>(a) * names.size() + n;
      uploads.emplace_back([&, a, n, slot] {
        Client client(server_.port(), Protocol::http1);
        for (int g = 0; g < kUploads && refused[slot].empty(); ++g) {
          const Reply r = client.send({"PUT",
                                       "/api/v1/sync/bundles/" + names[n],
                                       {auths[static_cast<std::size_t>(a)],
                                        "Content-Type: application/json",
                                        "If-Match: " + std::to_string(g)},
                                       body});
          if (r.status != 200) refused[slot] = std::to_string(r.status) + " " + r.body;
        }
        --uploading;
      });
    }
  }
  for (auto& t : uploads) t.join();
  sampler.join();
  largest = std::max(largest, log_size());
  for (std::size_t slot = 0; slot < refused.size(); ++slot) EXPECT_EQ(refused[slot], "") << slot;
  EXPECT_LE(largest, kBound) << largest / 1048576 << " MiB";
  EXPECT_EQ(server_.stop(), 0) << server_.err();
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

// A client that stops reading is closed once its answers have made no progress for the write
// limit: what it has not read by then never comes. The client reads on only once the server
// has logged the close, however late a busy machine runs the limit's timer.
TEST_F(Run, ClosesAClientThatStopsReading) {
  std::size_t closed = 0;  // by the write limit, in the log of both runs
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    if (tls) use_tls();
    start_with_write_limit();
    auto client = unread_downloads(tls);
    const std::string first = client->read_until("HTTP/1.1 200 OK\r\n");
    ASSERT_EQ(answers_in(first), 1u);
    ASSERT_TRUE(logged_write_limit_ends(++closed)) << server_.err();
    EXPECT_LT(answers_in(client->read_to_end()), std::size_t(kUnread));
    EXPECT_EQ(server_.stop(), 0) << server_.err();
  }
}

// The plain drain has no time limit, yet a client that does not read cannot hold it for ever.
TEST_F(Run, AnInterruptEndsTheServerDespiteAClientThatStopsReading) {
  start_with_write_limit();
  auto client = unread_downloads(false);
  std::this_thread::sleep_for(kWriteLimit / 3);
  server_.interrupt();
  ASSERT_TRUE(ends_within(std::chrono::seconds(30)));
  EXPECT_EQ(server_.wait().first, 0) << server_.err();
}

// One descriptor per connection: the server lifts its soft limit to the hard one at start.
TEST_F(Run, RaisesItsSoftDescriptorLimitToTheHardOne) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_GT(mine.rlim_max, rlim_t{256});
  const rlimit low{256, mine.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  std::istringstream limits(read_file("/proc/" + std::to_string(server_.pid()) + "/limits"));
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  std::istringstream fields(line.substr(std::string_view("Max open files").size()));
  std::string soft;
  std::string hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard) << line;
  EXPECT_NE(soft, "256") << line;
}

// The CPUs the calling thread may run on, lowest first.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_getaffinity");
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Confines the calling thread, and the processes it starts, to `cpus` while it lives.
class Pinned {
 public:
  explicit Pinned(const std::vector<int>& cpus) {
    CPU_ZERO(&saved_);
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) throw std::runtime_error("saving");
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("pinning");
  }
  ~Pinned() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

 private:
  cpu_set_t saved_;
};

// The distinct names of `pid`'s threads that are `role` and a number ("io-" finds "io-0",
// "io-1", ...). A thread takes the name of the thread that started it: a copy adds no name.
std::set<std::string> thread_names(pid_t pid, const std::string& role) {
  std::set<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name;
    std::ifstream(task.path() / "comm") >> name;
    if (name.size() > role.size() && name.starts_with(role) &&
        std::all_of(name.begin() + role.size(), name.end(), ::isdigit)) {
      names.insert(name);
    }
  }
  return names;
}

std::set<std::string> numbered(const std::string& role, unsigned count) {
  std::set<std::string> names;
  for (unsigned i = 0; i < count; ++i) names.insert(role + std::to_string(i));
  return names;
}

// Under a mask of k CPUs the server runs k threads on the shared io_context and k workers (at
// least 2 each) and k blocking-pool threads (at least 4), whatever the machine's core count.
TEST_F(Run, SizesItsThreadPoolsToTheCpusItMayRunOn) {
  const std::vector<int> mine = allowed_cpus();
  const unsigned quota = common::cgroup_cpu_limit().value_or(UINT_MAX);
  for (const std::size_t k : {std::size_t{1}, std::size_t{3}, std::size_t{6}, mine.size()}) {
    if (k > mine.size()) continue;  // more than this machine lets the test have
    SCOPED_TRACE(k);
    {
      const Pinned pinned(std::vector<int>(mine.begin(), mine.begin() + k));
      start();
    }
    const unsigned cpus = std::min(static_cast<unsigned>(k), quota);
    EXPECT_EQ(thread_names(server_.pid(), "io-"), numbered("io-", std::max(2u, cpus)));
    EXPECT_EQ(thread_names(server_.pid(), "worker-"), numbered("worker-", std::max(2u, cpus)));
    EXPECT_EQ(thread_names(server_.pid(), "blocking-"), numbered("blocking-", std::max(4u, cpus)));
    EXPECT_EQ(server_.stop(), 0);
  }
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
