// The client API end to end against the real server, on SQLite and on PostgreSQL, over
// HTTP/1.1 and HTTP/2 (prior knowledge): key envelope, the three bundles, refresh, password
// change and device removal.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "security/base64.h"
#include "security/digest.h"
#include "support/pg.h"
#include "support/server_process.h"
#include "support/test_db.h"

namespace velnor::test {
namespace {


constexpr const char* kPassword = "password1";

nlohmann::json bundle(const std::string& plain) {
  return {{"ciphertext", security::encode_base64(plain)},
          {"format_version", 1},
          {"nonce", security::encode_base64(std::string(12, 'n'))},
          {"sha256", security::sha256_hex(plain)}};
}

nlohmann::json envelope() {
  return {{"kdf", {{"name", "argon2id"}}},
          {"nonce", security::encode_base64(std::string(12, 'k'))},
          {"wrapped_key", security::encode_base64(std::string(32, 'w'))}};
}

class ClientApiLive : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::postgres) VELNOR_REQUIRE_PG();
    db_.emplace(GetParam());
    server_.emplace(db_->data_dir());
    db_->use_in(server_->config);
    server_->config["registration"] = true;
    server_->config["backup_enabled"] = false;
    server_->start_ready();
  }

  Reply call(Protocol protocol, std::string method, std::string target,
             std::optional<std::string> token, std::optional<std::string> body = std::nullopt,
             std::vector<std::string> headers = {}) {
    if (token) headers.push_back("Authorization: Bearer " + *token);
    if (body) headers.push_back("Content-Type: application/json");
    return server_->send(
        Call{std::move(method), std::move(target), std::move(headers), std::move(body)}, protocol);
  }

  std::string register_account(const std::string& name, const std::string& device) {
    const Reply r = call(Protocol::http1, "POST", "/api/v1/auth/register", std::nullopt,
                         nlohmann::json{{"name", name}, {"password", kPassword},
                                        {"device_id", device}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body).at("session_token");
  }

  std::string login(const std::string& name, const std::string& password,
                    const std::string& device) {
    const Reply r = call(Protocol::http1, "POST", "/api/v1/auth/login", std::nullopt,
                         nlohmann::json{{"identifier", name}, {"password", password},
                                        {"device_id", device}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body).at("session_token");
  }

  long account_status(const std::string& token) {
    return call(Protocol::http1, "GET", "/api/v1/account", token).status;
  }

  std::optional<TestDatabase> db_;
  std::optional<ServerProcess> server_;
};

TEST_P(ClientApiLive, EnvelopeAndTheThreeBundles) {
  for (const Protocol protocol : {Protocol::http1, Protocol::h2c}) {
    const std::string name = protocol == Protocol::http1 ? "alice" : "bob";
    const std::string token = register_account(name, "");
    Reply r = call(protocol, "GET", "/api/v1/sync/key-envelope", token);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"尚未建立同步密钥","generation":0})");
    r = call(protocol, "PUT", "/api/v1/sync/key-envelope", token, envelope().dump(),
             {"If-Match: 0"});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.version, protocol == Protocol::http1 ? 2L : 3L);  // CURL_HTTP_VERSION_1_1 / 2_0
    EXPECT_EQ(r.values("x-sync-generation"), std::vector<std::string>{"1"});

    for (const std::string ns : {"skins", "config", "lexicon"}) {
      const std::string path = "/api/v1/sync/bundles/" + ns;
      r = call(protocol, "PUT", path, token, bundle("data of " + ns).dump(), {"If-Match: 0"});
      ASSERT_EQ(r.status, 200) << ns << " " << r.body;
      EXPECT_EQ(r.values("etag"), std::vector<std::string>{"\"1\""});
      r = call(protocol, "GET", path, token);
      ASSERT_EQ(r.status, 200) << r.body;
      const nlohmann::json got = nlohmann::json::parse(r.body);
      EXPECT_EQ(got["ciphertext"], security::encode_base64("data of " + ns));
      EXPECT_EQ(got["namespace"], ns);
      EXPECT_EQ(got["generation"], 1);
      r = call(protocol, "HEAD", path, token);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.values("x-sync-generation"), std::vector<std::string>{"1"});
      r = call(protocol, "DELETE", path, token, std::nullopt, {"If-Match: W/\"1\""});
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, R"({"generation":0,"ok":true})");
      r = call(protocol, "GET", path, token);
      EXPECT_EQ(r.status, 404);
    }
    // Over HTTP/2 the server resets the stream of a body it did not read (RST_STREAM NO_ERROR
    // after the answer), which libcurl 7.88 may report as a failed transfer without the
    // answer; so the h2c probe carries no body.
    const std::optional<std::string> unread =
        protocol == Protocol::http1 ? std::optional(bundle("x").dump()) : std::nullopt;
    r = call(protocol, "PUT", "/api/v1/sync/bundles/config", token, unread);
    EXPECT_EQ(r.status, 428) << r.error;
  }
}

TEST_P(ClientApiLive, RefreshPasswordChangeAndDeviceRemoval) {
  const std::string first = register_account("carol", "00000000-0000-4000-8000-000000000001");
  const std::string second = login("carol", kPassword, "00000000-0000-4000-8000-000000000002");

  // refresh: a new token for the same device, the old one ends
  Reply r = call(Protocol::http1, "POST", "/api/v1/auth/refresh", first);
  ASSERT_EQ(r.status, 200) << r.body;
  const nlohmann::json refreshed = nlohmann::json::parse(r.body);
  EXPECT_EQ(refreshed["device_id"], "00000000-0000-4000-8000-000000000001");
  const std::string current = refreshed["session_token"];
  EXPECT_NE(current, first);
  EXPECT_EQ(account_status(first), 401);
  EXPECT_EQ(account_status(current), 200);

  // password change: the other device's session ends, the caller's stays
  r = call(Protocol::h2c, "POST", "/api/v1/account/password", current,
           nlohmann::json{{"current_password", kPassword}, {"new_password", "password2"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(account_status(second), 401);
  EXPECT_EQ(account_status(current), 200);

  // removing the own session: the token stops working
  r = call(Protocol::http1, "GET", "/api/v1/account/devices", current);
  const nlohmann::json devices = nlohmann::json::parse(r.body)["devices"];
  ASSERT_EQ(devices.size(), 1u);
  r = call(Protocol::http1, "DELETE",
           "/api/v1/account/devices/" + devices[0]["id"].get<std::string>(), current);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(account_status(current), 401);

  // logout carries the clearing cookie for a bearer client too
  const std::string again = login("carol", "password2", "");
  r = call(Protocol::http1, "POST", "/api/v1/auth/logout", again);
  EXPECT_EQ(r.values("set-cookie"),
            std::vector<std::string>{"vnadmin=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"});
  EXPECT_EQ(account_status(again), 401);
}

INSTANTIATE_TEST_SUITE_P(Engines, ClientApiLive, VELNOR_BOTH_ENGINES);

}  // namespace
}  // namespace velnor::test
