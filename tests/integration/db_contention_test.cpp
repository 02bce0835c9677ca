// The database under contention from outside the server, against the real binary: an SQLite
// write lock held by another process's connection, and a PostgreSQL row lock that holds up
// requests until the request limit cuts them.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>
#include <vector>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "security/base64.h"
#include "security/digest.h"
#include "support/pg.h"
#include "support/server_process.h"
#include "support/test_db.h"

namespace velnor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// `check` and an upload start while another connection holds the write lock for 3 s, or until
// both have given up; each waits for the lock up to the busy timeout of 15 s.
TEST(SqliteWriteLock, CheckAndUploadWaitOutAShortHoldAndFailALongOne) {
  TestDatabase db(Engine::sqlite);
  ServerProcess server(db.data_dir());
  const unsigned short port = server.port();
  server.config["registration"] = true;
  server.config["backup_enabled"] = false;
  server.start_ready();
  const std::string token = register_account(port, "alice");

  for (const bool long_hold : {false, true}) {
    SCOPED_TRACE(long_hold ? "held until both gave up" : "held for 3 s");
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
      // What is being tested is a lock held this long. (A slow start of `check`, as under a
      // sanitizer, must not let it outwait a hold of a fixed length.)
      if (long_hold) {
        check.wait();
        upload.wait();
      } else {
        std::this_thread::sleep_for(3s);
      }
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

// A libpq connection of the test, holding a transaction open.
class PgSession {
 public:
  explicit PgSession(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  ~PgSession() { PQfinish(conn_); }
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // The first column of the first row, or "" when the statement gave none.
  std::string query(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto status = PQresultStatus(r);
    EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) << PQerrorMessage(conn_);
    std::string out = status == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return out;
  }

  // Statements waiting, directly or behind other waiters, for a lock that session `holder`
  // holds. Asked outside a transaction: inside one, the activity view would show the snapshot
  // taken at its first use.
  int blocked_by(const std::string& holder) {
    return std::stoi(query(
        "WITH RECURSIVE w(pid) AS (SELECT pid FROM pg_stat_activity WHERE " + holder +
        " = ANY(pg_blocking_pids(pid)) UNION SELECT a.pid FROM pg_stat_activity a JOIN w ON "
        "w.pid = ANY(pg_blocking_pids(a.pid))) SELECT COUNT(*) FROM w"));
  }

 private:
  PGconn* conn_;
};

// Polls `condition` for up to `limit`.
template <class F>
bool within(std::chrono::milliseconds limit, F condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Three requests held up by a row lock from outside are cut at the request limit; their
// statements are cancelled at once, and their connections serve the next requests. The limit
// is long beside what the requests do before they wait for the lock, and what the next ones
// do in all, however slowly the build runs: all three must be waiting before the first is
// cut, and nothing of the next ones may be.
TEST(PostgresRowLock, CutRequestsGiveTheirConnectionsBackAtOnce) {
  constexpr auto kLimit = 10s;
  VELNOR_REQUIRE_PG();
  TestDatabase db(Engine::postgres);
  ServerProcess server(db.data_dir());
  const unsigned short port = server.port();
  server.config["registration"] = true;
  server.config["backup_enabled"] = false;
  db.use_in(server.config);
  // The accounts first, under the ordinary limit: hashing their passwords may take longer than
  // the short one (under a sanitizer it does).
  server.start_ready();
  const std::string alice = register_account(port, "alice");
  std::vector<std::string> others;
  for (int i = 0; i < 4; ++i) others.push_back(register_account(port, "user" + std::to_string(i)));
  ASSERT_EQ(server.stop(), 0) << server.err();
  server.start_ready({.env = {{"VELNOR_TEST_REQUEST_LIMIT_MS",
                               std::to_string(std::chrono::milliseconds(kLimit).count())}}});

  PgSession holder(db.url());
  PgSession observer(db.url());
  const std::string holder_pid = holder.query("SELECT pg_backend_pid()");
  const auto blocked = [&] { return observer.blocked_by(holder_pid); };
  holder.query("BEGIN");
  holder.query("SELECT id FROM vn_users WHERE name_key='alice' FOR UPDATE");
  std::vector<std::future<Reply>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::async(std::launch::async, [&] {
      return send(port, Protocol::http1,
                  Call{"PUT", "/api/v1/sync/key-envelope",
                       {"Authorization: Bearer " + alice, "Content-Type: application/json",
                        "If-Match: 1"},
                       nlohmann::json{{"kdf", {{"name", "argon2id"}}},
                                      {"nonce", security::encode_base64(std::string(12, 'm'))},
                                      {"wrapped_key", security::encode_base64(std::string(32, 'v'))}}
                           .dump()});
    }));
  }
  EXPECT_TRUE(within(kLimit, [&] { return blocked() == 3; })) << blocked();
  for (auto& f : held) {
    const Reply r = f.get();
    EXPECT_EQ(r.status, 408) << r.body;
  }
  // A statement not cancelled would wait for the lock until the ROLLBACK below.
  EXPECT_TRUE(within(kLimit, [&] { return blocked() == 0; }))
      << blocked() << " statements still wait for the lock";

  std::vector<std::future<Reply>> next;
  for (int i = 0; i < 20; ++i) {
    next.push_back(std::async(std::launch::async, [&, i] {
      return send(port, Protocol::http1,
                  Call{"GET", "/api/v1/account", {"Authorization: Bearer " + others[i % others.size()]}});
    }));
  }
  for (auto& f : next) {
    const Reply r = f.get();
    EXPECT_EQ(r.status, 200) << r.body;
  }
  holder.query("ROLLBACK");
}

}  // namespace
}  // namespace velnor::test
