// The client routes on both engines: account view, devices, password change, logout, refresh
// and the key envelope.
#include "api/client_routes.h"

#include <gtest/gtest.h>

#include "api/auth.h"
#include "security/base64.h"
#include "security/digest.h"
#include "security/password.h"
#include "security/text.h"
#include "store_fixture.h"
#include "support/held_transaction.h"

namespace velnor::api::test {
namespace {

const nlohmann::json kUnauthorized = {{"error", "登录已失效，请重新登录"}};

// A null body becomes an empty request text, not the JSON word null; logout and refresh are called
// that way.
Call post(const std::string& path, const nlohmann::json& body = nullptr) {
  return Call{"POST", path, {}, body.is_null() ? "" : body.dump()};
}

// An empty if_match leaves the header out, which is how the missing precondition is tested.
Call put_envelope(const std::string& if_match, const nlohmann::json& body) {
  http::Headers headers;
  if (!if_match.empty()) headers.append("if-match", if_match);
  return Call{"PUT", "/api/v1/sync/key-envelope", headers, body.dump()};
}

class ClientRoutesTest : public StoreTest {
 protected:
  bool has_session(const std::string& id) {
    return db_->scalar("SELECT COUNT(*) FROM vn_sessions WHERE id='" + id + "'") == "1";
  }
};

TEST_P(ClientRoutesTest, AccountView) {
  // Created without a key envelope, hence the key generation of 0 below.
  const Caller c = add_account(false);
  http::Response r = send(c, Call{"GET", "/api/v1/account", {}, {}});
  ASSERT_EQ(r.status, 200) << r.body;
  const nlohmann::json body = json_of(r);
  EXPECT_EQ(body["device_id"], c.session.device_id);
  EXPECT_EQ(body["storage"], (nlohmann::json{{"quota_bytes", 78643200}, {"used_bytes", 0}}));
  EXPECT_EQ(body["sync_key_generation"], 0);
  EXPECT_EQ(body["user"]["id"], c.user.id);
  // An account without an email still has the member, with the value null, so clients can rely on
  // finding the key.
  EXPECT_EQ(body["user"]["email"], nullptr);
  EXPECT_EQ(body.size(), 4u);
}

TEST_P(ClientRoutesTest, UnknownRoutesAre404) {
  const Caller c = add_account();
  // Paths match exactly and a known path with another method counts as unknown: the answer is 404
  // here, where the bundle route would say 405.
  for (const Call& call : {Call{"GET", "/api/v1/account/", {}, {}},
                           Call{"POST", "/api/v1/account", {}, {}},
                           Call{"GET", "/api/v1/account/devices/", {}, {}},
                           Call{"DELETE", "/api/v1/sync/key-envelope", {}, {}},
                           Call{"GET", "/api/v1/auth/logout", {}, {}},
                           Call{"GET", "/api/v1/sync/bundle", {}, {}}}) {
    const http::Response r = send(c, call);
    EXPECT_EQ(r.status, 404) << call.method << " " << call.path;
    EXPECT_EQ(json_of(r), (nlohmann::json{{"error", "接口不存在"}}));
  }
}

TEST_P(ClientRoutesTest, DeviceListAndRemoval) {
  const Caller me = add_account();
  // Two sessions for me and one for another account: the list must show 2, which proves it is
  // limited to the caller.
  const db::Session second = add_session(me);
  const Caller other = add_account();

  http::Response r = send(me, Call{"GET", "/api/v1/account/devices", {}, {}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["devices"].size(), 2u);

  // another user's session, an empty id: {"ok":true}, nothing deleted
  for (const std::string& id : {other.session.id, std::string()}) {
    r = send(me, Call{"DELETE", "/api/v1/account/devices/" + id, {}, {}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
  }
  // The ok answers above do not show whether anything was deleted, so the table is asked.
  EXPECT_TRUE(has_session(other.session.id));
  EXPECT_EQ(session_count(me.user.id), 2);

  r = send(me, Call{"DELETE", "/api/v1/account/devices/" + second.id, {}, {}});
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_FALSE(has_session(second.id));
  // A caller may remove the very session it is using. The count goes from 2 to 1 with the second
  // device and to 0 here.
  r = send(me, Call{"DELETE", "/api/v1/account/devices/" + me.session.id, {}, {}});
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(session_count(me.user.id), 0);
}

TEST_P(ClientRoutesTest, PasswordChange) {
  const Caller c = add_account();
  // Together with the caller's own session this makes three for the account, one of them a console
  // session. The other account is there to show that the clean-up stops at the account's border.
  const db::Session console = add_session(c, "admin-web");
  const db::Session phone = add_session(c);
  const Caller other = add_account();

  // wrong current password: 401 even with an invalid new one; nothing changes
  http::Response r = send(c, post("/api/v1/account/password",
                                  {{"current_password", "wrong password"}, {"new_password", "x"}}));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(json_of(r), kUnauthorized);
  r = send(c, post("/api/v1/account/password",
                   {{"current_password", kPassword}, {"new_password", "1234567"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_of(r), (nlohmann::json{{"error", "密码须为 8–128 位"}}));
  // Checked after both refusals: the 401 for the wrong password and the 400 for a new one of 7
  // characters, one short of the minimum, must leave the hash and all three sessions alone.
  EXPECT_EQ(stored_user(c.user.id).pass, c.user.pass);
  EXPECT_EQ(session_count(c.user.id), 3);

  r = send(c, post("/api/v1/account/password",
                   {{"current_password", kPassword}, {"new_password", "new password 1"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_TRUE(security::verify_password_blocking("new password 1", stored_user(c.user.id).pass));
  // The session that made the change survives and the account's other sessions end, the console
  // one included.
  EXPECT_TRUE(has_session(c.session.id));
  EXPECT_FALSE(has_session(console.id));
  EXPECT_FALSE(has_session(phone.id));
  EXPECT_TRUE(has_session(other.session.id));
  EXPECT_TRUE(events(c.user.id, "key-update").empty());

  // the caller's record still carries the old hash: a second change is refused
  r = send(c, post("/api/v1/account/password",
                   {{"current_password", kPassword}, {"new_password", "new password 2"}}));
  EXPECT_EQ(r.status, 401);
}

TEST_P(ClientRoutesTest, PasswordChangeNeedsAHashingPermit) {
  const Caller c = add_account();
  // Draining with try_acquire takes whatever is free without blocking and needs no knowledge of
  // how many permits there are.
  std::vector<common::Permit> held;
  while (auto p = state_->hash_permits.try_acquire()) held.push_back(std::move(*p));
  http::Response r = send(c, post("/api/v1/account/password",
                                  {{"current_password", kPassword}, {"new_password", "abcdefgh1"}}));
  // Refused with 503 while no permit is free; the bundle routes wait in that case and end in 408.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(json_of(r), (nlohmann::json{{"error", "密码服务忙"}}));
  held.clear();
  // All four are back after clear(), so the refused request kept none.
  EXPECT_EQ(state_->hash_permits.available(), 4u);
}

TEST_P(ClientRoutesTest, LogoutClearsTheCookie) {
  const Caller c = add_account();
  const http::Response r = send(c, post("/api/v1/auth/logout"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  // An empty value with Max-Age=0 makes a browser drop the cookie at once. Browsers match cookies
  // by name and path, so the path belongs to what must stay the same.
  EXPECT_EQ(r.headers.get("set-cookie"), "vnadmin=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_FALSE(has_session(c.session.id));
}

TEST_P(ClientRoutesTest, RefreshReplacesTheDeviceSession) {
  const Caller c = add_account();
  const db::Session other = add_session(c);
  // The device id in the body differs from the session's on purpose: the answer must name the
  // device of the session.
  const http::Response r = send(c, post("/api/v1/auth/refresh", {{"device_id", "ignored"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const nlohmann::json body = json_of(r);
  EXPECT_EQ(body["device_id"], c.session.device_id);
  ASSERT_TRUE(body["session_token"].is_string());
  EXPECT_FALSE(has_session(c.session.id));
  EXPECT_TRUE(has_session(other.id));
  const auto rows = db_->query("SELECT token_hash,client_kind,device_name FROM vn_sessions "
                               "WHERE device_id='" + c.session.device_id + "'");
  // One row for the device means that the old session was replaced and not joined by a second one.
  ASSERT_EQ(rows.size(), 1u);
  // The table holds only the hash of the token, so the plain value has to be taken from the answer
  // and hashed for the comparison.
  EXPECT_EQ(rows[0][0], security::sha256_hex(body["session_token"].get<std::string>()));
  EXPECT_NE(rows[0][0], c.session.token_hash);
  EXPECT_EQ(rows[0][1], "client");
  EXPECT_EQ(rows[0][2], "phone");
  // A refresh is recorded in the audit log as a login.
  EXPECT_EQ(events(c.user.id, "login").size(), 1u);
}

TEST_P(ClientRoutesTest, RefreshOfAConsoleSessionIssuesAClientSession) {
  const Caller c = add_account();
  const Caller at_console{c.user, add_session(c, "admin-web")};
  const http::Response r = send(at_console, post("/api/v1/auth/refresh"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The new token is given in the body alone, even though the session being replaced belongs to
  // the console.
  EXPECT_FALSE(r.headers.contains("set-cookie"));
  const nlohmann::json body = json_of(r);
  EXPECT_EQ(body["device_id"], at_console.session.device_id);
  ASSERT_TRUE(body["session_token"].is_string());
  EXPECT_FALSE(has_session(at_console.session.id));
  EXPECT_TRUE(has_session(c.session.id));
  // The difference of the two stored times gives the lifetime without involving the test's clock.
  const auto rows = db_->query("SELECT client_kind,expires-created FROM vn_sessions "
                               "WHERE device_id='" + at_console.session.device_id + "'");
  ASSERT_EQ(rows.size(), 1u);
  // The kind is carried over from the old session and stays admin-web, while the lifetime checked
  // next is a client's: 30 * 24 * 3600 = 2592000 seconds.
  EXPECT_EQ(rows[0][0], "admin-web");
  // the client lifetime of 30 days, not the console's 8 hours
  EXPECT_GE(std::stoll(rows[0][1]), 2592000 - 5);
  EXPECT_LE(std::stoll(rows[0][1]), 2592000);
}

TEST_P(ClientRoutesTest, KeyEnvelopeLifecycle) {
  const Caller fresh = add_account(false);
  http::Response r = send(fresh, Call{"GET", "/api/v1/sync/key-envelope", {}, {}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"尚未建立同步密钥","generation":0})");

  // 428 before the body is looked at
  r = send(fresh, put_envelope("", nlohmann::json::array()));
  EXPECT_EQ(r.status, 428);
  EXPECT_EQ(json_of(r), (nlohmann::json{{"error", "缺少有效 If-Match generation"}}));
  // This body is both too large and malformed, yet the missing if-match is what gets reported.
  r = send(fresh, Call{"PUT", "/api/v1/sync/key-envelope", {}, std::string(20000, '{')});
  EXPECT_EQ(r.status, 428);

  nlohmann::json body = envelope_body();
  body["extra"] = "not stored";
  // The keys are given out of order and nested, with a boolean and a null among the values, to see
  // what storing does to them.
  body["kdf"] = {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}};
  r = send(fresh, put_envelope("0", body));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"generation":1,"ok":true})");
  EXPECT_EQ(r.headers.get("x-sync-generation"), "1");
  EXPECT_EQ(r.headers.get("etag"), "\"1\"");
  const db::User stored = stored_user(fresh.user.id);
  EXPECT_EQ(stored.key_generation, 1);
  // The stored text has sorted keys at every level, keeps the null member and drops extra. The
  // expected text is spelled out because comparing parsed values would not show the order.
  EXPECT_EQ(stored.envelope, R"({"kdf":{"a":{"b":null,"y":true},"z":1},"nonce":")" +
                                 body["nonce"].get<std::string>() + R"(","wrapped_key":")" +
                                 body["wrapped_key"].get<std::string>() + R"("})");
  const auto updates = events(fresh.user.id, "key-update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].generation, 1);
  EXPECT_EQ(updates[0].status, 200);
  EXPECT_EQ(updates[0].device_id, fresh.session.device_id);
  // No address is recorded for a key update, unlike the audit rows of the bundle routes.
  EXPECT_EQ(updates[0].source_ip, "");

  // the same write again: 409 with the stored generation, no audit row, nothing changed
  r = send(fresh, put_envelope("0", body));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json_of(r),
            (nlohmann::json{{"error", "云端版本已变化，请重新下载合并"}, {"generation", 1}}));
  EXPECT_FALSE(r.headers.contains("etag"));
  EXPECT_EQ(events(fresh.user.id, "key-update").size(), 1u);
  // A conflict here changes nothing at all, whereas a conflicting bundle upload still commits a
  // revision increment.
  EXPECT_EQ(stored_user(fresh.user.id).revision, stored.revision);

  // read back by a caller authenticated after the write
  const Caller now{stored_user(fresh.user.id), fresh.session};
  r = send(now, Call{"GET", "/api/v1/sync/key-envelope", {}, {}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("x-sync-generation"), "1");
  const nlohmann::json got = json_of(r);
  // The three stored members and the generation.
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(got["generation"], 1);
  EXPECT_EQ(got["kdf"], body["kdf"]);

  r = send(now, put_envelope("W/\"1\"", envelope_body()));
  EXPECT_EQ(r.body, R"({"generation":2,"ok":true})");
}

TEST_P(ClientRoutesTest, KeyEnvelopeChecks) {
  const Caller c = add_account(false);
  nlohmann::json body = envelope_body();
  body["wrapped_key"] = security::encode_base64(std::string(31, 'w'));
  http::Response r = send(c, put_envelope("0", body));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_of(r), (nlohmann::json{{"error", "wrapped_key 长度错误"}}));
  r = send(c, put_envelope("0", nlohmann::json{{"kdf", 1}}));
  EXPECT_EQ(r.status, 400);
  // 16385 is 16 * 1024 + 1. A body of blanks would also fail as JSON, so a 413 shows that the size
  // is checked before parsing.
  r = send(c, Call{"PUT", "/api/v1/sync/key-envelope", {{"if-match", "0"}}, std::string(16385, ' ')});
  EXPECT_EQ(r.status, 413);
  r = send(c, Call{"PUT", "/api/v1/sync/key-envelope", {{"if-match", "0"}}, "{"});
  EXPECT_EQ(json_of(r), (nlohmann::json{{"error", "JSON 格式错误"}}));
  // Changes the database only; the record in c still describes the unlocked account, so the 401
  // comes from a fresh look at the status.
  db_->exec("UPDATE vn_users SET status='locked' WHERE id='" + c.user.id + "'");
  r = send(c, put_envelope("0", envelope_body()));
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(events(c.user.id, "key-update").empty());
}

TEST_P(ClientRoutesTest, StoredEnvelopeThatIsNotAnObjectIs500) {
  // Not const, because the test puts the damaged envelope into the caller's record, which the read
  // answers from, and never touches the table.
  Caller c = add_account(false);
  c.user.key_generation = 4;
  // null is refused here, while a stored bundle body of null counts as an empty object. The last
  // text starts with a complete object, so trailing characters must be noticed too.
  for (const char* stored : {"[1]", "null", "\"text\"", "{", "{\"kdf\":{}} x"}) {
    c.user.envelope = stored;
    const http::Response r = send(c, Call{"GET", "/api/v1/sync/key-envelope", {}, {}});
    EXPECT_EQ(r.status, 500) << stored;
    EXPECT_EQ(json_of(r), (nlohmann::json{{"error", "服务内部错误，请查看服务日志"}})) << stored;
    EXPECT_FALSE(r.headers.contains("etag")) << stored;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ClientRoutesTest, VELNOR_BOTH_ENGINES);

// Two requests of one device after the last_seen interval both rewrite the session's
// last_seen, outside a transaction; the second waits for the first's update. On a database
// whose administrator made every transaction repeatable read, or serializable, unless it names
// its level, the second must still go on once the first commits. The first is a transaction
// of another client, held until the request waits for it.
class LastSeenTest : public StoreTest {
 protected:
  using StoreTest::StoreTest;
  void both_requests_are_served() {
    const Caller c = add_account();
    const std::string token(40, 't');
    // 301 seconds back is past the interval, so authenticating this session has to write last_seen
    // and not just read it.
    const std::string stale = std::to_string(security::now_unix() - 301);
    // The token issued for the session is not known here, so the stored hash is replaced by that
    // of a token the test chose.
    db_->exec("UPDATE vn_sessions SET token_hash='" + security::sha256_hex(token) +
              "', last_seen=" + stale + " WHERE id='" + c.session.id + "'");
    // Its update stays uncommitted for now, which keeps the row locked against the request's own
    // update.
    velnor::test::HeldTransaction first(
        db_->url(), "UPDATE vn_sessions SET last_seen=last_seen+1 WHERE id='" + c.session.id + "'");
    const std::string bearer = "Bearer " + token;
    http::Request request("GET", "/api/v1/account", http::Headers{{"authorization", bearer}},
                          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 40000),
                          "");
    const RequestView view = make_request_view(request, "127.0.0.1");
    std::string session_id;
    // True is expected: the request must really have waited for the held update. If it had slipped
    // past, the isolation level would not have been tested.
    EXPECT_TRUE(velnor::test::waits_behind(
        first, [&] { session_id = run(authenticate(*state_, view)).session.id; },
        velnor::test::HeldEnd::commit));
    EXPECT_EQ(session_id, c.session.id);
    // The held update leaves stale + 1, that is 300 seconds ago. A larger value proves that the
    // request wrote its own time after the commit.
    EXPECT_GT(std::stoll(db_->scalar("SELECT last_seen FROM vn_sessions WHERE id='" +
                                     c.session.id + "'")),
              std::stoll(stale) + 1);
  }
};
class LastSeenOnRepeatableRead : public LastSeenTest {
 protected:
  LastSeenOnRepeatableRead() : LastSeenTest("repeatable read") {}
};
class LastSeenOnSerializable : public LastSeenTest {
 protected:
  LastSeenOnSerializable() : LastSeenTest("serializable") {}
};

TEST_P(LastSeenOnRepeatableRead, BothRequestsAreServed) { both_requests_are_served(); }
TEST_P(LastSeenOnSerializable, BothRequestsAreServed) { both_requests_are_served(); }

// Both fixtures run on the postgres engine alone, as they depend on the level set as the
// database's default.
INSTANTIATE_TEST_SUITE_P(Postgres, LastSeenOnRepeatableRead,
                         ::testing::Values(velnor::test::Engine::postgres),
                         velnor::test::engine_label);
INSTANTIATE_TEST_SUITE_P(Postgres, LastSeenOnSerializable,
                         ::testing::Values(velnor::test::Engine::postgres),
                         velnor::test::engine_label);

}  // namespace
}  // namespace velnor::api::test
