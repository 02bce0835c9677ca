// The database under contention from outside the server, against the real binary: an SQLite
// write lock held by another process's connection.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "security/base64.h"
#include "security/digest.h"
#include "server_process.h"
#include "test_db.h"

namespace velnor::integration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::testing::Engine;
using db::testing::TestDatabase;

std::string bundle_body(const std::string& plain) {
  return nlohmann::json{{"ciphertext", security::encode_base64(plain)},
                        {"format_version", 1},
                        {"nonce", security::encode_base64(std::string(12, 'n'))},
                        {"sha256", security::sha256_hex(plain)}}
      .dump();
}

// A new account with its key envelope, ready for uploads: its session token.
std::string register_account(unsigned short port, const std::string& name) {
  Reply r = send(port, Protocol::http1,
                 Call{"POST", "/api/v1/auth/register", {"Content-Type: application/json"},
                      nlohmann::json{{"name", name}, {"password", "password1"}}.dump()});
  EXPECT_EQ(r.status, 200) << r.body;
  const std::string token = nlohmann::json::parse(r.body).at("session_token");
  const nlohmann::json envelope = {{"kdf", {{"name", "argon2id"}}},
                                   {"nonce", security::encode_base64(std::string(12, 'k'))},
                                   {"wrapped_key", security::encode_base64(std::string(32, 'w'))}};
  r = send(port, Protocol::http1,
           Call{"PUT", "/api/v1/sync/key-envelope",
                {"Authorization: Bearer " + token, "Content-Type: application/json", "If-Match: 0"},
                envelope.dump()});
  EXPECT_EQ(r.status, 200) << r.body;
  return token;
}

// SQLite's write lock, taken by a connection of this test process (as another program would).
class WriteLock {
 public:
  explicit WriteLock(const fs::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

// `check` and an upload start while another connection holds the write lock for `hold`; each
// waits for the lock up to the busy timeout of 15 s.
TEST(SqliteWriteLock, CheckAndUploadWaitOutAShortHoldAndFailALongOne) {
  TestDatabase db(Engine::sqlite);
  const unsigned short port = free_port();
  nlohmann::ordered_json config = default_config(port);
  config["registration"] = true;
  config["backup_enabled"] = false;
  write_config(db.data_dir(), config);
  ServerProcess server(db.data_dir());
  ASSERT_TRUE(server.wait_listening(port));
  const std::string token = register_account(port, "alice");

  for (const bool long_hold : {false, true}) {
    SCOPED_TRACE(long_hold ? "held for 16 s" : "held for 3 s");
    std::future<Outcome> check;
    std::future<Reply> upload;
    {
      WriteLock lock(db.data_dir() / "sync.sqlite");
      check = std::async(std::launch::async, [&] {
        return run_server_program(
            Launch{.args = {"--data-dir", db.data_dir().string(), "check"}, .env = {{"VELNOR_LOG", std::nullopt}}});
      });
      upload = std::async(std::launch::async, [&] {
        return send(port, Protocol::http1,
                    Call{"PUT",
                         "/api/v1/sync/bundles/config",
                         {"Authorization: Bearer " + token, "Content-Type: application/json",
                          long_hold ? "If-Match: 1" : "If-Match: 0"},
                         bundle_body(long_hold ? "second" : "first")});
      });
      // What is being tested is a lock held this long.
      std::this_thread::sleep_for(long_hold ? 16s : 3s);
    }
    const Outcome checked = check.get();
    const Reply uploaded = upload.get();
    if (long_hold) {
      EXPECT_EQ(checked.status, 1) << checked.out;
      EXPECT_NE(checked.err.find("database is locked"), std::string::npos) << checked.err;
      EXPECT_EQ(uploaded.status, 500) << uploaded.body;
    } else {
      EXPECT_EQ(checked.status, 0) << checked.err;
      EXPECT_EQ(checked.out, "配置与 sqlite 数据库正常\n");
      EXPECT_EQ(uploaded.status, 200) << uploaded.body;
    }
  }
  // The failed upload changed nothing: the first one's generation stands.
  const Reply r = send(port, Protocol::http1,
                       Call{"GET", "/api/v1/sync/bundles/config", {"Authorization: Bearer " + token}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body).value("generation", 0), 1);
}

}  // namespace
}  // namespace velnor::integration
