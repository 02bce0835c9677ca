// Login, registration, rate limit, tokens, the console cookie and the admin gate, against the
// real server on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "security/digest.h"
#include "support/pg.h"
#include "support/test_db.h"

namespace velnor::test {
namespace {


constexpr const char* kPassword = "password1";
// The two spellings differ only in letter case; the server is expected to store and return the
// lower-case one.
constexpr const char* kDevice = "0123ABCD-EF01-4567-89AB-CDEF01234567";
constexpr const char* kDeviceStored = "0123abcd-ef01-4567-89ab-cdef01234567";
// A path no route serves: 404 "接口不存在" once authenticated, 401 before.
constexpr const char* kProbe = "/api/v1/no-such-route";

std::string bearer(const std::string& token) { return "authorization: Bearer " + token; }

// Gives each test its own database and its own server process, with registration open. The tests
// talk to the server over HTTP and use SQL on the side to inspect rows or to force states that the
// requests they send do not produce.
class AccountsLive : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::postgres) VELNOR_REQUIRE_PG();
    db_.emplace(GetParam());
    server_.emplace(db_->data_dir());
    db_->use_in(server_->config);
    server_->config["registration"] = true;
    server_->config["backup_enabled"] = false;
    start();
  }

  // Starts the server with its current configuration, after stopping a running one.
  void start() {
    // `SetUp` comes through here as well, so `stop` is also called on a server that has not been
    // started. Tests that change `config` call `start` again, because the running server keeps its
    // old configuration.
    server_->stop();
    server_->start_ready();
  }

  Reply post(const std::string& path, const std::string& body,
                 std::vector<std::string> headers = {}) {
    return server_->send(Call{.method = "POST", .target = path, .headers = headers, .body = body});
  }

  Reply get(const std::string& path, std::vector<std::string> headers = {}) {
    return server_->send(Call{.method = "GET", .target = path, .headers = headers});
  }

  Reply register_user(const std::string& name, const std::string& email = "",
                          const std::string& device = "") {
    nlohmann::json body = {{"name", name}, {"email", email}, {"password", kPassword}};
    // An empty device is left out of the body rather than sent as an empty string.
    if (!device.empty()) body["device_id"] = device;
    return post("/api/v1/auth/register", body.dump());
  }

  Reply login(const std::string& path, const std::string& identifier,
                  const std::string& password, const std::string& device = "") {
    // The body is the same for clients and the console; `path` alone decides which login is tried.
    nlohmann::json body = {{"identifier", identifier}, {"password", password}};
    if (!device.empty()) body["device_id"] = device;
    return post(path, body.dump());
  }

  Reply client_login(const std::string& identifier, const std::string& device = "") {
    return login("/api/v1/auth/login", identifier, kPassword, device);
  }

  // The status and error text of a reply, for compact expectations.
  static std::pair<long, std::string> outcome(const Reply& reply) {
    // The text stays empty for a reply that is not JSON or has no "error" member, so such a reply
    // cannot match an expected message by accident.
    std::string error;
    if (reply.header("content-type") == "application/json") {
      const auto body = reply.json();
      if (body.contains("error")) error = body["error"];
    }
    return {reply.status, error};
  }

  std::string scalar(const std::string& sql) { return db_->scalar(sql); }
  // `sql` starts at FROM and may carry a WHERE clause.
  int count(const std::string& sql) { return std::stoi(scalar("SELECT COUNT(*) " + sql)); }

  // Members are destroyed in reverse order, so the server goes before the database and data
  // directory it works on.
  std::optional<TestDatabase> db_;
  std::optional<ServerProcess> server_;
};

const std::pair<long, std::string> kUnauthorized{401, "登录已失效，请重新登录"};
const std::pair<long, std::string> kNoRoute{404, "接口不存在"};

TEST_P(AccountsLive, RegistrationTrimsTheNameAndRefusesItInOtherCase) {
  const Reply first = register_user("  Alice\t", "  Alice@Example.ORG ");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto body = first.json();
  EXPECT_EQ(body["user"]["name"], "Alice");
  EXPECT_EQ(body["user"]["email"], "alice@example.org");
  EXPECT_EQ(body["user"]["role"], "user");
  EXPECT_EQ(body["session_token"].get<std::string>().size(), 43u);
  // The lower-case key is what makes "ALICE" collide below, while the name keeps the letter case
  // it was given.
  EXPECT_EQ(scalar("SELECT name_key FROM vn_users"), "alice");
  // One registration leaves two audit rows, since it also logs the new user in.
  EXPECT_EQ(count("FROM vn_events WHERE action='user-create' AND status=200"), 1);
  EXPECT_EQ(count("FROM vn_events WHERE action='login' AND status=200"), 1);

  EXPECT_EQ(outcome(register_user("ALICE")),
            std::make_pair(409L, std::string("用户名或邮箱已经使用")));
  // A new name with a used address, so here the e-mail alone causes the conflict.
  EXPECT_EQ(outcome(register_user("carol", "ALICE@example.org")),
            std::make_pair(409L, std::string("用户名或邮箱已经使用")));
  // Two accounts may both be without e-mail.
  EXPECT_EQ(register_user("dave").status, 200);
  EXPECT_EQ(register_user("erin").status, 200);
  // Alice, dave and erin; the two refused registrations left no row.
  EXPECT_EQ(count("FROM vn_users"), 3);
}

TEST_P(AccountsLive, LoginByUpperCaseEmailWithSpaces) {
  ASSERT_EQ(register_user("bob", "bob@example.org").status, 200);
  // U+3000 is the ideographic space, so trimming has to cover more than ASCII blanks.
  const Reply reply = client_login(" \tBOB@Example.ORG\u3000 ");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto body = reply.json();
  EXPECT_EQ(body["user"]["name"], "bob");
  EXPECT_EQ(body["session_token"].get<std::string>().size(), 43u);
  EXPECT_TRUE(body["expires_at"].get<std::string>().ends_with("+00:00"));
  // A client gets its token in the body and no cookie; the console login does the reverse.
  EXPECT_EQ(reply.header("set-cookie"), std::nullopt);
  // And by name, in other letter case.
  EXPECT_EQ(client_login("BOB").status, 200);
}

TEST_P(AccountsLive, SevenCharacterPasswordIs400WithoutAuditRow) {
  ASSERT_EQ(register_user("bob").status, 200);
  // Seven characters are one short of the minimum. The known and the unknown name get the same
  // answer, so the reply does not reveal whether the account exists.
  for (const char* identifier : {"bob", "nobody"}) {
    EXPECT_EQ(outcome(login("/api/v1/auth/login", identifier, "1234567")),
              std::make_pair(400L, std::string("密码须为 8–128 位")))
        << identifier;
  }
  EXPECT_EQ(count("FROM vn_events WHERE status=401"), 0);
}

TEST_P(AccountsLive, FailedLoginsAre401WithOneAnonymousAuditRowEach) {
  ASSERT_EQ(register_user("bob").status, 200);
  EXPECT_EQ(outcome(login("/api/v1/auth/login", "bob", "wrong-password")), kUnauthorized);
  EXPECT_EQ(outcome(login("/api/v1/auth/login", "nobody", kPassword)), kUnauthorized);
  // A user at the console, then a locked account with the right password.
  EXPECT_EQ(outcome(login("/admin/api/login", "bob", kPassword)), kUnauthorized);
  // No WHERE clause is needed, as bob is the only user.
  db_->exec("UPDATE vn_users SET status='locked'");
  EXPECT_EQ(outcome(client_login("bob")), kUnauthorized);
  // Now the role would suffice for the console, so only the lock can cause this fifth refusal.
  db_->exec("UPDATE vn_users SET role='admin'");
  EXPECT_EQ(outcome(login("/admin/api/login", "bob", kPassword)), kUnauthorized);

  // This count checks the content of the rows and the next one their total. Both being 5 means
  // that no failed login wrote a row with other values, such as the id of the known user.
  EXPECT_EQ(count("FROM vn_events WHERE action='login' AND status=401 AND user_id='' AND "
                  "device_id='' AND namespace='' AND generation=0 AND bytes=0 AND "
                  "detail='登录失败' AND source_ip=''"),
            5);
  EXPECT_EQ(count("FROM vn_events WHERE status=401"), 5);
  EXPECT_EQ(count("FROM vn_sessions"), 1);  // the registration's
}

TEST_P(AccountsLive, ThirteenthAttemptWithinASecondIs429) {
  // Twelve attempts get past the limiter and fail on the credentials. The requests run back to
  // back because they must all fall within the limiter's window.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(login("/api/v1/auth/login", "nobody", kPassword).status, 401) << i;
  }
  EXPECT_EQ(outcome(login("/api/v1/auth/login", "nobody", kPassword)),
            std::make_pair(429L, std::string("尝试过于频繁，请稍后重试")));
  // The limit covers all three entry points, and answers before the body is looked at.
  EXPECT_EQ(post("/api/v1/auth/register", "not json").status, 429);
  EXPECT_EQ(post("/admin/api/login", "{}").status, 429);
  // Only the twelve 401 answers left audit rows; the three throttled requests wrote none.
  EXPECT_EQ(count("FROM vn_events"), 12);
}

TEST_P(AccountsLive, ClosedRegistrationIs403AfterTheBody) {
  server_->config["registration"] = false;
  start();
  // Only a well-formed body gets as far as the closed-registration answer; the next two requests
  // fail earlier, on the syntax and on the size.
  EXPECT_EQ(outcome(register_user("bob")),
            std::make_pair(403L, std::string("公开注册已关闭，请联系此服务器管理员")));
  EXPECT_EQ(outcome(post("/api/v1/auth/register", "not json")),
            std::make_pair(400L, std::string("JSON 格式错误")));
  // 16385 bytes is 16 KiB plus one. Blanks alone are no valid JSON either, so 413 instead of 400
  // shows that the size is checked before parsing.
  EXPECT_EQ(outcome(post("/api/v1/auth/register", std::string(16385, ' '))),
            std::make_pair(413L, std::string("请求超过大小限制")));
  EXPECT_EQ(count("FROM vn_users"), 0);
}

// One way of presenting the token: the header fields to send and whether the server should accept
// them.
struct TokenPlace {
  const char* name;
  std::vector<std::string> headers;  // "{T}" stands for the valid token
  bool authenticated;
};

TEST_P(AccountsLive, TokenFromBearerOrTheFirstCookieField) {
  const Reply registered = register_user("bob");
  ASSERT_EQ(registered.status, 200);
  const std::string token = registered.json()["session_token"];
  // Shorter than the 32 bytes a token needs, but sent with the exact "Bearer " prefix.
  const std::string twenty(20, 'x');
  // A field with the exact prefix decides alone, so a bad token there is not rescued by a valid
  // cookie. The lower-case "bearer" is not recognised and leaves the choice to the cookie. The
  // blank after the token in the second case must not become part of it.
  const std::vector<TokenPlace> places = {
      {"Bearer", {"authorization: Bearer {T}"}, true},
      {"CookieAmongOthers", {"cookie: a=1; vnadmin={T} ; b=2"}, true},
      {"LowerCaseBearerFallsBackToCookie",
       {"authorization: bearer {T}", "cookie: vnadmin={T}"},
       true},
      {"ShortBearerBeatsValidCookie",
       {"authorization: Bearer " + twenty, "cookie: vnadmin={T}"},
       false},
      {"OnlyTheFirstCookieField", {"cookie: a=1", "cookie: vnadmin={T}"}, false},
      {"NoToken", {}, false},
  };
  for (const TokenPlace& place : places) {
    std::vector<std::string> headers;
    // Taken by value, because the placeholder is replaced in place and the table should stay as
    // written.
    for (std::string h : place.headers) {
      const auto at = h.find("{T}");
      if (at != std::string::npos) h.replace(at, 3, token);
      headers.push_back(h);
    }
    EXPECT_EQ(outcome(get(kProbe, headers)), place.authenticated ? kNoRoute : kUnauthorized)
        << place.name;
  }
  // HEAD and other methods authenticate the same way.
  EXPECT_EQ(server_->send(Call{.method = "HEAD", .target = "/", .headers = {bearer(token)}})
                .status,
            404);
  // Under HEAD and POST, /healthz behaves like an unserved path: 401 without a token, 404 with
  // one.
  EXPECT_EQ(server_->send(Call{.method = "HEAD", .target = "/healthz"}).status, 401);
  EXPECT_EQ(outcome(post("/healthz", "{}", {bearer(token)})), kNoRoute);
}

TEST_P(AccountsLive, TokensOf32To256BytesAreLookedUp) {
  ASSERT_EQ(register_user("bob").status, 200);
  const std::string user_id = scalar("SELECT id FROM vn_users");
  // Each limit is tested from both sides: 31 and 32 at the lower end, 256 and 257 at the upper.
  const struct {
    std::size_t length;
    bool authenticated;
  } cases[] = {{31, false}, {32, true}, {256, true}, {257, false}};
  int device = 0;
  for (const auto& c : cases) {
    const std::string token(c.length, 't');
    // The row is inserted directly to get tokens of chosen lengths. It holds the token's SHA-256
    // in hex, the form the server looks up. A matching row exists for 31 and 257 bytes too, so
    // their refusal comes from the length and not from a missing session. Each row has its own
    // device id, as sessions are kept per device.
    db_->exec("INSERT INTO vn_sessions(id,user_id,device_id,device_name,client_kind,token_hash,"
              "created,last_seen,expires) VALUES('s" + std::to_string(device) + "','" + user_id +
              "','d" + std::to_string(device) + "','','','" + security::sha256_hex(token) +
              "',0,0,99999999999)");
    ++device;
    EXPECT_EQ(outcome(get(kProbe, {bearer(token)})), c.authenticated ? kNoRoute : kUnauthorized)
        << c.length;
  }
}

TEST_P(AccountsLive, ExpiredSessionsAndInactiveAccountsAre401) {
  const Reply registered = register_user("bob");
  ASSERT_EQ(registered.status, 200);
  const std::string token = registered.json()["session_token"];
  // The baseline: the token works before anything is changed, so the later 401s come from the
  // updates.
  ASSERT_EQ(outcome(get(kProbe, {bearer(token)})), kNoRoute);
  db_->exec("UPDATE vn_users SET status='locked'");
  EXPECT_EQ(outcome(get(kProbe, {bearer(token)})), kUnauthorized);
  // Unlocking first leaves the expiry as the only reason for the last refusal.
  db_->exec("UPDATE vn_users SET status='active'");
  db_->exec("UPDATE vn_sessions SET expires=" + std::to_string(std::time(nullptr) - 1));
  EXPECT_EQ(outcome(get(kProbe, {bearer(token)})), kUnauthorized);
}

TEST_P(AccountsLive, LastSeenIsRewrittenWhenOlderThan300Seconds) {
  const Reply registered = register_user("bob");
  ASSERT_EQ(registered.status, 200);
  const std::string token = registered.json()["session_token"];
  const auto last_seen = [&] { return std::stoll(scalar("SELECT last_seen FROM vn_sessions")); };

  // One second under the limit. Should the clock tick before the request, the age is 300, which
  // still does not count as older than 300.
  const long long young = std::time(nullptr) - 299;
  db_->exec("UPDATE vn_sessions SET last_seen=" + std::to_string(young));
  // The 404 proves that the request was authenticated, the step at which the time would be
  // rewritten.
  ASSERT_EQ(get(kProbe, {bearer(token)}).status, 404);
  EXPECT_EQ(last_seen(), young);

  const long long old = std::time(nullptr) - 301;
  db_->exec("UPDATE vn_sessions SET last_seen=" + std::to_string(old));
  ASSERT_EQ(get(kProbe, {bearer(token)}).status, 404);
  // `old` + 301 is the time read just before the update, so the new value must be that moment or
  // later.
  EXPECT_GE(last_seen(), old + 301);
}

TEST_P(AccountsLive, OneSessionPerDevice) {
  const Reply registered = register_user("bob", "", kDevice);
  ASSERT_EQ(registered.status, 200);
  EXPECT_EQ(registered.json()["device_id"], kDeviceStored);
  const std::string first = registered.json()["session_token"];

  // Upper case inside braces must reduce to the same stored id, otherwise this login would open a
  // second session.
  const Reply again = client_login("bob", std::string("{") + kDevice + "}");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.json()["device_id"], kDeviceStored);
  const std::string second = again.json()["session_token"];
  EXPECT_EQ(count("FROM vn_sessions"), 1);
  EXPECT_EQ(scalar("SELECT device_id FROM vn_sessions"), kDeviceStored);
  // The second login replaced the first one's session, so the first token is dead although it has
  // not expired.
  EXPECT_EQ(outcome(get(kProbe, {bearer(first)})), kUnauthorized);
  EXPECT_EQ(outcome(get(kProbe, {bearer(second)})), kNoRoute);

  // Another device, and a device id that is no UUID (a new random one each time).
  ASSERT_EQ(client_login("bob", "urn:uuid:00000000-0000-4000-8000-000000000001").status, 200);
  const Reply random = client_login("bob", "not-a-uuid");
  ASSERT_EQ(random.status, 200);
  // 36 characters is the length of a UUID written with its four hyphens.
  EXPECT_EQ(random.json()["device_id"].get<std::string>().size(), 36u);
  EXPECT_NE(random.json()["device_id"], "not-a-uuid");
  // The original device, the one given as a URN and the random one.
  EXPECT_EQ(count("FROM vn_sessions"), 3);
  EXPECT_EQ(count("FROM vn_sessions WHERE device_id='00000000-0000-4000-8000-000000000001'"), 1);
  // Logins on other devices leave this device's session alone.
  EXPECT_EQ(outcome(get(kProbe, {bearer(second)})), kNoRoute);
}

TEST_P(AccountsLive, ConcurrentLoginsOnOneDeviceLeaveOneSession) {
  ASSERT_EQ(register_user("bob", "", kDevice).status, 200);
  // Sized in advance, so each thread writes to its own element and the vector does not reallocate
  // under them.
  std::vector<Reply> replies(3);
  std::vector<std::thread> threads;
  for (auto& reply : replies) {
    threads.emplace_back([&] { reply = client_login("bob", kDevice); });
  }
  // All threads are joined before the assertions: a failing ASSERT returns from the test, and
  // destroying a joinable thread would end the process.
  for (auto& t : threads) t.join();
  int accepted = 0;
  for (const auto& reply : replies) {
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Every login succeeds, but each later one invalidates the token before it. A 404 from the
    // probe marks a token that still works, and just one may.
    if (get(kProbe, {bearer(reply.json()["session_token"])}).status == 404) ++accepted;
  }
  EXPECT_EQ(count("FROM vn_sessions"), 1);
  EXPECT_EQ(accepted, 1);
  // Three logins plus the one that registration records.
  EXPECT_EQ(count("FROM vn_events WHERE action='login' AND status=200"), 4);
}

TEST_P(AccountsLive, ConsoleLoginSetsTheCookieSecureOnlyForHttps) {
  ASSERT_EQ(register_user("root").status, 200);
  // Registration creates ordinary users, so the role is raised by SQL before the console login.
  db_->exec("UPDATE vn_users SET role='admin'");
  const std::string attributes = "; Path=/; HttpOnly; SameSite=Strict; Max-Age=28800";
  const struct {
    const char* public_url;
    const char* suffix;
  } cases[] = {{"http://127.0.0.1:8787", ""},
               {"https://sync.example.test/", "; Secure"},
               {"HTTPS://sync.example.test", ""}};
  for (const auto& c : cases) {
    server_->config["public_url"] = c.public_url;
    // The sessions live in the database and survive the restart, which is why they add up below.
    start();
    const Reply reply = login("/admin/api/login", "root", kPassword);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = reply.json();
    // The console's token travels only in the HttpOnly cookie, out of reach of the page's scripts.
    EXPECT_FALSE(body.contains("session_token"));
    EXPECT_EQ(body["user"]["role"], "admin");
    const std::string cookie = reply.header("set-cookie").value_or("");
    ASSERT_TRUE(cookie.starts_with("vnadmin=")) << cookie;
    // "vnadmin=" takes 8 characters and the token the next 43. Comparing the whole cookie
    // afterwards proves that nothing else stands between the token and the attributes.
    const std::string token = cookie.substr(8, 43);
    EXPECT_EQ(cookie, "vnadmin=" + token + attributes + c.suffix) << c.public_url;
    // The cookie alone authenticates, for the admin paths and the client routes alike.
    EXPECT_EQ(outcome(get("/admin/api/settings", {"cookie: vnadmin=" + token})),
              std::make_pair(404L, std::string("管理接口不存在")));
    EXPECT_EQ(outcome(get(kProbe, {"cookie: vnadmin=" + token})), kNoRoute);
    EXPECT_EQ(get("/api/v1/account", {"cookie: vnadmin=" + token}).status, 200);
  }
  // Console sessions: "admin-web", 8 hours (counted from a clock read just before the
  // insert), one per console login since the console sends no device id.
  EXPECT_EQ(count("FROM vn_sessions WHERE client_kind='admin-web' AND "
                  "expires-created BETWEEN 28799 AND 28800"),
            3);
  // The three console sessions and the one from registration.
  EXPECT_EQ(count("FROM vn_sessions"), 4);
}

TEST_P(AccountsLive, AdminGate) {
  const Reply registered = register_user("root");
  ASSERT_EQ(registered.status, 200);
  const std::string auth = bearer(registered.json()["session_token"]);
  const std::pair<long, std::string> not_admin{403, "需要管理员权限"};
  const std::pair<long, std::string> no_marker{403, "管理请求缺少同源校验标记"};
  const std::pair<long, std::string> admin_404{404, "管理接口不存在"};
  // The checks apply in this order: token (401), role (403), marker on changing requests (403),
  // route (404). Each request below gets one step further or stops at the step it tests.
  EXPECT_EQ(outcome(get("/admin/api/status", {auth})), not_admin);
  EXPECT_EQ(outcome(get("/admin/api/status")), kUnauthorized);
  // The token issued before the promotion now passes, so the role is read per request and not
  // fixed at login.
  db_->exec("UPDATE vn_users SET role='admin'");
  // A GET needs no marker, and the query string does not change the outcome.
  EXPECT_EQ(outcome(get("/admin/api/settings?offset=1&q=a+b", {auth})), admin_404);
  EXPECT_EQ(outcome(post("/admin/api/backups", "{}", {auth})), no_marker);
  // The marker's value counts, not just its presence: "true" is refused, "1" is accepted below.
  EXPECT_EQ(outcome(post("/admin/api/backups", "{}", {auth, "x-velnor-admin: true"})), no_marker);
  EXPECT_EQ(outcome(post("/admin/api/no-such-route", "{}", {auth, "x-velnor-admin: 1"})), admin_404);
  EXPECT_EQ(outcome(server_->send(Call{
                .method = "DELETE", .target = "/admin/api/users/x", .headers = {auth}})),
            no_marker);
}

TEST_P(AccountsLive, NoTokenPasswordOrHashInTheLog) {
  const Reply registered = register_user("bob");
  ASSERT_EQ(registered.status, 200);
  const std::string token = registered.json()["session_token"];
  ASSERT_EQ(login("/api/v1/auth/login", "bob", "wrong-password").status, 401);
  const std::string hash = scalar("SELECT pass FROM vn_users");
  ASSERT_EQ(get(kProbe, {bearer(token)}).status, 404);
  // Stopped before reading, so that log lines still held by the server's writer reach the files.
  server_->stop();
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(db_->data_dir() / "logs")) {
    log += read_file(entry.path());
  }
  // Shows that requests were logged at all; with an empty log the searches below would pass
  // without proving anything.
  EXPECT_NE(log.find("\"http\""), std::string::npos);
  // Covers the token and its stored hash, the password hash, the right password and the one from
  // the failed login.
  for (const std::string& secret : {token, hash, std::string(kPassword),
                                    std::string("wrong-password"), security::sha256_hex(token)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// Instantiates each test above once per database engine.
INSTANTIATE_TEST_SUITE_P(Engines, AccountsLive, VELNOR_BOTH_ENGINES);

}  // namespace
}  // namespace velnor::test
