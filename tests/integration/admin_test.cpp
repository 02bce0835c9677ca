// The administration API end to end against the real server, on SQLite and on PostgreSQL:
// the dispatcher's matching, status, settings, user administration, the audit list, the TLS
// routes and the service restart (with the systemctl stand-in of tests/support first on PATH).
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "security/base64.h"
#include "support/pg.h"
#include "support/server_process.h"
#include "support/test_db.h"

namespace velnor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPassword = "password1";
constexpr const char* kNoRoute = R"({"error":"管理接口不存在"})";
constexpr const char* kBadId = R"({"error":"账号 ID 错误"})";
constexpr const char* kInternal = R"({"error":"服务内部错误，请查看服务日志"})";
constexpr const char* kUnknownId = "00000000-0000-4000-8000-00000000abcd";

std::string error_of(const std::string& message) { return json{{"error", message}}.dump(); }

void openssl(const std::string& arguments) {
  const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + arguments);
}

// Lines of the systemctl stand-in's record: the time and the arguments.
struct Recorded {
  double at = 0;
  std::string args;
};

std::vector<Recorded> recorded_calls(const fs::path& file) {
  std::vector<Recorded> calls;
  std::istringstream lines(read_file(file));
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    calls.push_back({std::stod(line.substr(0, tab)), line.substr(tab + 1)});
  }
  return calls;
}

// A server with an administrator "root" (registered, then promoted) and its bearer token.
// The systemctl stand-in comes first on PATH and records into a file of the test's own.
class AdminLive : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::postgres) VELNOR_REQUIRE_PG();
    db_.emplace(GetParam());
    server_.emplace(db_->data_dir());
    port_ = server_->port();
    db_->use_in(server_->config);
    server_->config["registration"] = true;
    server_->config["backup_enabled"] = false;
    config_ = server_->config;
    systemctl_log_ = db_->root() / "systemctl.log";
    start();
    admin_token_ = register_account("root", "");
    db_->exec("UPDATE vn_users SET role='admin' WHERE name_key='root'");
    admin_id_ = id_of("root");
  }

  void start(const std::map<std::string, std::optional<std::string>>& extra = {},
             const fs::path& cwd = {}) {
    Launch launch;
    launch.env = extra;
    launch.env.emplace("PATH", std::string(VELNOR_TEST_SUPPORT_DIR) + ":" + std::getenv("PATH"));
    launch.env["VELNOR_SYSTEMCTL_LOG"] = systemctl_log_.string();
    launch.cwd = cwd;
    server_->start_ready(launch);
  }

  void restart(const std::map<std::string, std::optional<std::string>>& extra = {},
               const fs::path& cwd = {}) {
    server_->stop();
    server_->config = nullptr;  // the data directory keeps the configuration it has now
    start(extra, cwd);
  }

  Reply call(std::string method, std::string target, std::optional<std::string> body = {},
             std::optional<std::string> token = {}, Protocol protocol = Protocol::http1) {
    std::vector<std::string> headers;
    headers.push_back("Authorization: Bearer " + token.value_or(admin_token_));
    headers.push_back("x-velnor-admin: 1");
    if (body) headers.push_back("Content-Type: application/json");
    return send(port_, protocol,
                Call{std::move(method), std::move(target), std::move(headers), std::move(body)});
  }

  json call_json(std::string method, std::string target, std::optional<std::string> body = {}) {
    const Reply r = call(std::move(method), std::move(target), std::move(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }

  std::string register_account(const std::string& name, const std::string& email,
                               const std::string& device_name = "") {
    const Reply r = send(port_, Protocol::http1,
                         Call{"POST", "/api/v1/auth/register", {},
                              json{{"name", name}, {"email", email}, {"password", kPassword},
                                   {"device_name", device_name}}
                                  .dump()});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).at("session_token");
  }

  long account_status(const std::string& token) {
    return send(port_, Protocol::http1,
                Call{"GET", "/api/v1/account", {"Authorization: Bearer " + token}, {}})
        .status;
  }

  std::string id_of(const std::string& name_key) {
    return db_->scalar("SELECT id FROM vn_users WHERE name_key='" + name_key + "'");
  }

  // A second administrator, active, with its token.
  std::string make_admin(const std::string& name) {
    const std::string token = register_account(name, "");
    db_->exec("UPDATE vn_users SET role='admin' WHERE name_key=lower('" + name + "')");
    return token;
  }

  std::vector<std::vector<std::string>> events(const std::string& action) {
    return db_->query("SELECT user_id,device_id,namespace,status,generation,bytes,detail FROM "
                      "vn_events WHERE action='" + action + "'");
  }

  json saved_config() { return json::parse(read_file(db_->data_dir() / "config.json")); }

  std::optional<TestDatabase> db_;
  unsigned short port_ = 0;
  nlohmann::ordered_json config_;
  fs::path systemctl_log_;
  std::optional<ServerProcess> server_;
  std::string admin_token_;
  std::string admin_id_;
};

// ---- dispatcher ---------------------------------------------------------------------------

TEST_P(AdminLive, EveryUnservedMethodAndPathIs404AndABadAccountIdIs400) {
  const std::string other = id_of("root");
  struct Case {
    std::string method, target;
    long status;
    std::string body;  // not checked for HEAD
  };
  const std::vector<Case> cases = {
      {"GET", "/admin/api/status/", 404, kNoRoute},
      {"GET", "/admin/api/settings", 404, kNoRoute},
      {"PUT", "/admin/api/status", 404, kNoRoute},
      {"DELETE", "/admin/api/users", 404, kNoRoute},
      {"PUT", "/admin/api/backups", 404, kNoRoute},
      {"GET", "/admin/api/backups/", 404, kNoRoute},
      {"GET", "/admin/api/nothing", 404, kNoRoute},
      {"HEAD", "/admin/api/status", 404, ""},
      {"HEAD", "/admin/api/users/" + other, 404, ""},
      {"HEAD", "/admin/api/users/not-a-uuid", 400, ""},
      {"GET", "/admin/api/users/", 400, kBadId},
      {"POST", "/admin/api/users/", 400, kBadId},
      {"PATCH", "/admin/api/users/", 400, kBadId},
      {"DELETE", "/admin/api/users/", 400, kBadId},
      {"PUT", "/admin/api/users/", 400, kBadId},
      {"POST", "/admin/api/users/not-a-uuid/revoke", 400, kBadId},
      {"POST", "/admin/api/users/" + other + "/unknown", 404, kNoRoute},
      {"GET", "/admin/api/users/" + other, 404, kNoRoute},
      {"PUT", "/admin/api/users/" + other, 404, kNoRoute},
      {"GET", "/admin/api/users/" + other + "/revoke", 404, kNoRoute},
  };
  for (const Case& c : cases) {
    const Reply r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.method != "HEAD") {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
  }
}

TEST_P(AdminLive, AccountPathsTakeTheIdAsWritten) {
  register_account("dora", "");
  const std::string id = id_of("dora");
  std::string upper = id;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));

  // a trailing "/" and pieces after the action change nothing
  EXPECT_EQ(call("PATCH", "/admin/api/users/" + id + "/", "{}").body, R"({"ok":true})");
  json devices = call_json("GET", "/admin/api/users/" + id + "/devices/anything");
  EXPECT_EQ(devices["devices"].size(), 1u);
  // other forms of the id pass the check but name no account
  for (const std::string& form : {upper, "{" + id + "}", "urn:uuid:" + id}) {
    EXPECT_EQ(call("PATCH", "/admin/api/users/" + form, "{}").body, kInternal) << form;
    EXPECT_EQ(call_json("GET", "/admin/api/users/" + form + "/devices"),
              json::parse(R"({"devices":[]})"));
  }
  for (const auto& [method, action] : std::vector<std::pair<std::string, std::string>>{
           {"PATCH", ""}, {"DELETE", ""}, {"POST", "/revoke"}, {"POST", "/reset-vault"}}) {
    const Reply r = call(method, std::string("/admin/api/users/") + kUnknownId + action, "{}");
    EXPECT_EQ(r.status, 500) << method << action;
    EXPECT_EQ(r.body, kInternal);
  }
}

TEST_P(AdminLive, OffsetIsParsedAndClamped) {
  const std::vector<std::pair<std::string, long>> cases = {
      {"", 0},      {"offset=-5", 0},  {"offset=2000000", 1000000}, {"offset=abc", 0},
      {"offset=", 0}, {"offset=1.5", 0}, {"offset=9223372036854775808", 0},
      {"offset=%2B20", 20}, {"offset=+20", 0}, {"offset=7&offset=3", 3},
      {"offset=-9223372036854775808", 0}, {"offset=1000000", 1000000},
  };
  for (const auto& [query, offset] : cases) {
    EXPECT_EQ(call_json("GET", "/admin/api/users?" + query)["offset"], offset) << query;
    EXPECT_EQ(call_json("GET", "/admin/api/events?" + query)["offset"], offset) << query;
  }
}

TEST_P(AdminLive, GateComesBeforeTheRoutes) {
  const std::string user = register_account("erin", "");
  Reply r = call("GET", "/admin/api/status", {}, user);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, error_of("需要管理员权限"));
  r = send(port_, Protocol::http1,
           Call{"POST", "/admin/api/backups", {"Authorization: Bearer " + admin_token_}, "{}"});
  EXPECT_EQ(r.body, error_of("管理请求缺少同源校验标记"));
}

// ---- backups --------------------------------------------------------------------------

TEST_P(AdminLive, BackupStartedFromTheConsoleIsListedWhenItEnds) {
  Reply r = call("POST", "/admin/api/backups", "{\"ignored\":true}");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(json::parse(r.body), (json{{"ok", true}}));
  json listing;
  for (int i = 0; i < 200; ++i) {
    listing = call_json("GET", "/admin/api/backups");
    if (!listing["state"].value("running", true) && !listing["backups"].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(listing["backups"].empty()) << listing.dump();
  const json& newest = listing["backups"][0];
  EXPECT_TRUE(newest["name"].get<std::string>().starts_with("vnsync-")) << newest.dump();
  EXPECT_GT(newest["bytes"].get<std::int64_t>(), 0);
  EXPECT_FALSE(listing["state"]["running"].get<bool>()) << listing.dump();
}

// ---- status ---------------------------------------------------------------------------

TEST_P(AdminLive, StatusShowsCountsAndTheConfigurationWithoutSecrets) {
  const json status = call_json("GET", "/admin/api/status");
  EXPECT_EQ(status["version"], "0.1.1");
  EXPECT_EQ(status["users"], 1);
  EXPECT_EQ(status["bundles"], 0);
  EXPECT_EQ(status["bytes"], 0);
  EXPECT_GE(status["uptime_seconds"].get<long>(), 0);
  EXPECT_EQ(status["backup"], json::parse(R"({"running":false})"));
  EXPECT_EQ(status["user"]["name"], "root");
  EXPECT_EQ(status["user"]["role"], "admin");
  json expected = config_;
  expected.erase("database_url");
  expected.erase("tls_cert");
  expected.erase("tls_key");
  expected["tls_configured"] = false;
  EXPECT_EQ(status["config"], expected);
  const Reply raw = call("GET", "/admin/api/status");
  EXPECT_EQ(raw.body.find("database_url"), std::string::npos);
  EXPECT_EQ(raw.body.find("tls_cert"), std::string::npos);
}

// ---- settings -------------------------------------------------------------------------

TEST_P(AdminLive, SettingsAreValidatedSavedAndInForce) {
  const std::string url2048 = "http://" + std::string(2041, 'a');
  struct Case {
    std::string body;
    long status;
    std::string answer;
    std::string key;  // a key of config.json afterwards, with `value`
    json value;
  };
  const std::string unchanged = R"({"ok":true,"restart_required":false,"restart_scheduled":false})";
  const std::string required = R"({"ok":true,"restart_required":true,"restart_scheduled":false})";
  const std::string range = error_of("备份、记录保留或配额超出允许范围");
  const std::string format = error_of("服务设置格式错误或过长");
  const std::string listen = "127.0.0.1:" + std::to_string(port_);
  const std::vector<Case> cases = {
      {"", 200, unchanged, "listen", listen},
      {"{}", 200, unchanged, "listen", listen},
      {R"({"listen":"  127.0.0.1:9000  "})", 200, required, "listen", "127.0.0.1:9000"},
      {R"({"listen":")" + listen + R"("})", 200, required, "listen", listen},
      {R"({"listen":""})", 400, format, "listen", listen},
      {R"({"listen":"   "})", 400, format, "listen", listen},
      {R"({"listen":"a\u0001b"})", 400, format, "listen", listen},
      {R"({"listen":"localhost:80"})", 400, error_of("监听地址须为 IP:端口"), "listen", listen},
      {R"({"public_url":")" + url2048 + "/\"}", 400, format, "public_url", config_["public_url"]},
      {R"({"public_url":")" + url2048 + "\"}", 200, required, "public_url", url2048},
      {R"({"public_url":")" + url2048 + " \"}", 200, unchanged, "public_url", url2048},
      {R"({"public_url":"http://127.0.0.1:8787/x"})", 400,
       error_of("服务地址应为 https://域名 或 http://局域网IP:端口，不含路径"), "public_url", url2048},
      {R"({"backup_hours":0})", 400, range, "backup_hours", 12},
      {R"({"backup_hours":-1})", 200, unchanged, "backup_hours", 12},
      {R"({"backup_hours":"12"})", 200, unchanged, "backup_hours", 12},
      {R"({"backup_hours":12.0})", 200, unchanged, "backup_hours", 12},
      {R"({"backup_hours":24})", 200, unchanged, "backup_hours", 24},
      {R"({"audit_days":-1})", 400, range, "audit_days", 90},
      {R"({"audit_days":30,"quota_mb":100})", 200, unchanged, "quota_mb", 100},
      {R"({"registration":1})", 200, unchanged, "registration", true},
      {R"({"backup_enabled":true,"backup_max_mb":null})", 200, unchanged, "backup_enabled", true},
      {R"({"restart":true})", 200, unchanged, "listen", listen},
      {R"({"database":"postgres","database_url":"postgres://x","tls_cert":"/a","tls_key":"/b"})",
       200, unchanged, "database", config_["database"]},
      {"[1,2]", 200, unchanged, "listen", listen},
      {"{", 400, error_of("JSON 格式错误"), "listen", listen},
      {R"({"listen":")" + std::string(16384, ' ') + "\"}", 413, error_of("请求超过大小限制"),
       "listen", listen},
  };
  std::size_t saved = 0;
  for (const Case& c : cases) {
    const Reply r = call("PUT", "/admin/api/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.answer) << c.body.substr(0, 80);
    if (r.status == 200) ++saved;
    EXPECT_EQ(saved_config()[c.key], c.value) << c.body.substr(0, 80);
  }
  // never changed by this route
  const json config = saved_config();
  EXPECT_EQ(config["database_url"], config_["database_url"]);
  EXPECT_EQ(config["tls_cert"], "");
  EXPECT_EQ(config["tls_key"], "");
  // in force at once, and audited once per success
  const json status = call_json("GET", "/admin/api/status");
  EXPECT_EQ(status["config"]["quota_mb"], 100);
  EXPECT_EQ(status["config"]["audit_days"], 30);
  EXPECT_EQ(status["config"]["public_url"], url2048);
  const auto rows = events("settings-update");
  ASSERT_EQ(rows.size(), saved);
  EXPECT_EQ(rows[0][0], admin_id_);
  EXPECT_EQ(rows[0][3], "200");
  EXPECT_EQ(rows[0][6], "");
  EXPECT_EQ(json::parse(read_file(db_->data_dir() / "public" / "status.json"))["url"], url2048);
}

// ---- users ------------------------------------------------------------------------------

TEST_P(AdminLive, SearchMatchesUnderscorePercentAndBangLiterally) {
  for (const auto& [name, email] : std::vector<std::pair<std::string, std::string>>{
           {"a_b", ""}, {"axb", ""}, {"pq1", "p%q@ex.com"}, {"pq2", "pxq@ex.com"},
           {"bc1", "b!c@ex.com"}, {"bc2", "bxc@ex.com"}}) {
    const Reply r = call("POST", "/admin/api/users",
                         json{{"name", name}, {"email", email}, {"password", kPassword}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  auto names = [this](const std::string& query) {
    std::vector<std::string> out;
    const json answer = call_json("GET", "/admin/api/users?" + query);
    for (const json& u : answer["users"]) out.push_back(u["name"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names("q=A_B"), Names{"a_b"});
  EXPECT_EQ(names("q=%25"), Names{"pq1"});
  EXPECT_EQ(names("q=!"), Names{"bc1"});
  EXPECT_EQ(names("q=%20%20EX.COM%01%20"), (Names{"bc1", "bc2", "pq1", "pq2"}));
  EXPECT_EQ(names("q=").size(), 7u);
  EXPECT_EQ(names("").size(), 7u);
  EXPECT_EQ(names("q=" + std::string(80, 'z') + "a_b"), Names{});
}

TEST_P(AdminLive, ListPagesNewestFirstWithBytesAndKeyGeneration) {
  // 55 more accounts, two of them created in the same second (ordered by id)
  for (int i = 0; i < 55; ++i) {
    const std::string n = std::to_string(1000 + i);
    db_->exec("INSERT INTO vn_users(id,name,name_key,email,pass,role,status,created,revision,"
              "key_generation,envelope) VALUES('00000000-0000-4000-8000-00000000" + n +
              "','u" + n + "','u" + n + "','','x','user','active'," +
              std::to_string(i == 54 ? 53 : i) + ",0," + std::to_string(i) + ",'')");
  }
  const json first = call_json("GET", "/admin/api/users");
  ASSERT_EQ(first["users"].size(), 50u);
  EXPECT_EQ(first["offset"], 0);
  EXPECT_EQ(first["users"][0]["name"], "root");
  EXPECT_EQ(first["users"][1]["name"], "u1053");  // same `created` as u1054, smaller id
  EXPECT_EQ(first["users"][2]["name"], "u1054");
  EXPECT_EQ(first["users"][2]["key_generation"], 54);
  EXPECT_EQ(first["users"][2]["bytes"], 0);
  EXPECT_EQ(first["users"][0]["email"], nullptr);
  EXPECT_EQ(first["users"][0].size(), 10u);
  const json second = call_json("GET", "/admin/api/users?offset=50");
  ASSERT_EQ(second["users"].size(), 6u);
  EXPECT_EQ(second["users"][5]["name"], "u1000");
}

TEST_P(AdminLive, CreateTakesTheRoleOnlyWhenExactlyAdmin) {
  const std::vector<std::pair<json, std::string>> cases = {
      {"admin", "admin"}, {"Admin", "user"}, {"user", "user"}, {5, "user"}, {nullptr, "user"}};
  int i = 0;
  for (const auto& [role, expected] : cases) {
    const std::string name = "made" + std::to_string(i++);
    const Reply r = call("POST", "/admin/api/users",
                         json{{"name", name}, {"password", kPassword}, {"role", role}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const json user = json::parse(r.body)["user"];
    EXPECT_EQ(user["role"], expected) << role;
    EXPECT_EQ(user["status"], "active");
    EXPECT_EQ(user["id"], id_of(name));
  }
  EXPECT_EQ(call("POST", "/admin/api/users", json{{"name", "made0"}, {"password", kPassword}}.dump())
                .body,
            error_of("用户名或邮箱已经使用"));
  EXPECT_EQ(call("POST", "/admin/api/users", json{{"name", "x"}, {"password", kPassword}}.dump())
                .status,
            400);
  EXPECT_EQ(call("POST", "/admin/api/users", json{{"name", "short"}, {"password", "1"}}.dump())
                .body,
            error_of("密码须为 8–128 位"));
  // user-create carries the new account's id and no device
  const auto rows = db_->query("SELECT user_id,device_id FROM vn_events WHERE action='user-create' "
                               "AND user_id='" + id_of("made0") + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "");
}

TEST_P(AdminLive, TheAdministratorInvariants) {
  const std::string self = "/admin/api/users/" + admin_id_;
  EXPECT_EQ(call("PATCH", self, R"({"role":"user"})").body, error_of("不能停用或降级当前管理员"));
  EXPECT_EQ(call("PATCH", self, R"({"status":"locked"})").body,
            error_of("不能停用或降级当前管理员"));
  EXPECT_EQ(call("PATCH", self, R"({"status":"Active"})").body, error_of("账号状态或角色无效"));
  EXPECT_EQ(call("PATCH", self, R"({"role":"root"})").body, error_of("账号状态或角色无效"));
  EXPECT_EQ(call("PATCH", self, "{}").body, R"({"ok":true})");

  // with a second active administrator, that one may be locked (the count includes the caller)
  make_admin("second");
  const std::string second = "/admin/api/users/" + id_of("second");
  EXPECT_EQ(call("PATCH", second, R"({"status":"locked"})").body, R"({"ok":true})");
  // a locked administrator lowers no count: demoting it takes none
  EXPECT_EQ(call("PATCH", second, R"({"role":"user"})").body, R"({"ok":true})");
  EXPECT_EQ(db_->scalar("SELECT role||status FROM vn_users WHERE name_key='second'"), "userlocked");

  // refusals roll back: the revision bump of the row lock included
  const std::string revision = db_->scalar("SELECT revision FROM vn_users WHERE id='" + admin_id_ + "'");
  call("PATCH", self, R"({"role":"user"})");
  EXPECT_EQ(db_->scalar("SELECT revision FROM vn_users WHERE id='" + admin_id_ + "'"), revision);
  EXPECT_EQ(events("user-update").size(), 3u);
}

TEST_P(AdminLive, TwoAdministratorsDemotingEachOtherLeaveOne) {
  for (int round = 0; round < 3; ++round) {
    const std::string a = "ra" + std::to_string(round), b = "rb" + std::to_string(round);
    const std::string token_a = make_admin(a), token_b = make_admin(b);
    // the first administrator steps aside so that only these two are active
    db_->exec("UPDATE vn_users SET status='locked' WHERE role='admin' AND name_key NOT IN ('" + a +
              "','" + b + "')");
    Reply first, second;
    std::thread one([&] {
      first = call("PATCH", "/admin/api/users/" + id_of(b), R"({"role":"user"})", token_a);
    });
    std::thread two([&] {
      second = call("PATCH", "/admin/api/users/" + id_of(a), R"({"role":"user"})", token_b);
    });
    one.join();
    two.join();
    const int succeeded = (first.status == 200) + (second.status == 200);
    EXPECT_EQ(succeeded, 1) << first.body << " " << second.body;
    for (const Reply* r : {&first, &second}) {
      if (r->status != 200) {
        // refused by the count under the lock, or already demoted and logged out by the
        // other's commit when its authentication ran
        EXPECT_TRUE(r->body == error_of("必须保留至少一个可用管理员") ||
                    r->body == error_of("需要管理员权限") || r->status == 401)
            << r->body;
      }
    }
    EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM vn_users WHERE role='admin' AND status='active'"),
              "1");
  }
}

TEST_P(AdminLive, PatchEndsSessionsOnlyWhenItMatters) {
  const std::string token = register_account("fred", "");
  const std::string path = "/admin/api/users/" + id_of("fred");
  auto revision = [this] { return db_->scalar("SELECT revision FROM vn_users WHERE name_key='fred'"); };

  const std::string before = revision();
  EXPECT_EQ(call("PATCH", path, "{}").body, R"({"ok":true})");
  EXPECT_NE(revision(), before);
  EXPECT_EQ(account_status(token), 200);
  EXPECT_EQ(call("PATCH", path, R"({"status":"active","role":"user"})").body, R"({"ok":true})");
  EXPECT_EQ(account_status(token), 200);

  EXPECT_EQ(call("PATCH", path, R"({"status":"locked"})").body, R"({"ok":true})");
  EXPECT_EQ(account_status(token), 401);
  // re-activated, the account logs in again
  EXPECT_EQ(call("PATCH", path, R"({"status":"active"})").body, R"({"ok":true})");
  Reply r = send(port_, Protocol::http1,
                 Call{"POST", "/api/v1/auth/login", {},
                      json{{"identifier", "fred"}, {"password", kPassword}}.dump()});
  ASSERT_EQ(r.status, 200);
  const std::string again = json::parse(r.body)["session_token"];

  EXPECT_EQ(call("PATCH", path, R"({"password":"short"})").body, error_of("密码须为 8–128 位"));
  EXPECT_EQ(account_status(again), 200);
  EXPECT_EQ(call("PATCH", path, R"({"password":"password2"})").body, R"({"ok":true})");
  EXPECT_EQ(account_status(again), 401);
  r = send(port_, Protocol::http1,
           Call{"POST", "/api/v1/auth/login", {},
                json{{"identifier", "fred"}, {"password", "password2"}}.dump()});
  EXPECT_EQ(r.status, 200);

  const auto rows = events("user-update");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0][0], admin_id_);
  EXPECT_EQ(rows[0][6], id_of("fred"));
  EXPECT_EQ(rows[0][3], "200");
}

TEST_P(AdminLive, OwnPasswordChangeLogsTheConsoleOut) {
  EXPECT_EQ(call("PATCH", "/admin/api/users/" + admin_id_, R"({"password":"password9"})").body,
            R"({"ok":true})");
  EXPECT_EQ(call("GET", "/admin/api/status").status, 401);
}

TEST_P(AdminLive, DeleteNeedsADemotedAccountAndItsExactName) {
  make_admin("Gina");
  const std::string path = "/admin/api/users/" + id_of("gina");
  EXPECT_EQ(call("DELETE", path, R"({"confirm_name":"Gina"})").body,
            error_of("管理员须先降级为普通用户，再执行删除"));
  EXPECT_EQ(call("PATCH", path, R"({"role":"user"})").body, R"({"ok":true})");
  EXPECT_EQ(call("DELETE", path, R"({"confirm_name":"gina"})").body,
            error_of("请完整输入要删除的用户名"));
  EXPECT_EQ(call("DELETE", path).body, error_of("请完整输入要删除的用户名"));
  EXPECT_EQ(call("DELETE", path, R"({"confirm_name":"Gina"})").body, R"({"ok":true})");
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM vn_users WHERE name_key='gina'"), "0");
  const auto rows = events("user-delete");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][6], path.substr(17));
}

TEST_P(AdminLive, RevokeAndResetVault) {
  const std::string token = register_account("hank", "");
  const std::string id = id_of("hank");
  db_->exec("UPDATE vn_users SET envelope='{}',key_generation=3 WHERE id='" + id + "'");
  db_->exec("INSERT INTO vn_bundles(user_id,namespace,generation,body,byte_size,device_id,updated) "
            "VALUES('" + id + "','config',1,'{}',7,'',1)");
  EXPECT_EQ(call_json("GET", "/admin/api/users?q=hank")["users"][0]["bytes"], 7);
  EXPECT_EQ(call_json("GET", "/admin/api/status")["bytes"], 7);

  const std::string path = "/admin/api/users/" + id;
  EXPECT_EQ(call("POST", path + "/reset-vault", R"({"confirm_name":"HANK"})").body,
            error_of("请完整输入要重置保险箱密钥的用户名"));
  EXPECT_EQ(account_status(token), 200);
  EXPECT_EQ(call("POST", path + "/reset-vault", R"({"confirm_name":"hank"})").body,
            R"({"ok":true,"removed_bundles":1})");
  EXPECT_EQ(account_status(token), 401);
  EXPECT_EQ(db_->scalar("SELECT envelope||'/'||key_generation FROM vn_users WHERE id='" + id + "'"),
            "/0");
  EXPECT_EQ(call("POST", path + "/reset-vault", R"({"confirm_name":"hank"})").body,
            R"({"ok":true,"removed_bundles":0})");

  // revoke works on any account and ignores its body
  const std::string again = send(port_, Protocol::http1,
                                 Call{"POST", "/api/v1/auth/login", {},
                                      json{{"identifier", "hank"}, {"password", kPassword}}.dump()})
                                .body;
  const std::string token2 = json::parse(again)["session_token"];
  EXPECT_EQ(call("POST", path + "/revoke", "not json").body, R"({"ok":true})");
  EXPECT_EQ(account_status(token2), 401);
  const auto rows = events("revoke-sessions");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][6], id);
  EXPECT_EQ(events("vault-reset").size(), 2u);
}

// ---- events -----------------------------------------------------------------------------

TEST_P(AdminLive, EventsJoinNamesAndPageNewestFirst) {
  const std::string token = register_account("ivy", "", "Ivy's phone");
  const std::string ivy = id_of("ivy");
  json page = call_json("GET", "/admin/api/events?user_id=" + ivy);
  ASSERT_EQ(page["events"].size(), 2u);  // user-create, login
  json login;
  for (const json& e : page["events"]) {
    if (e["action"] == "login") login = e;
  }
  EXPECT_EQ(login["user_name"], "ivy");
  EXPECT_EQ(login["device_name"], "Ivy's phone");
  EXPECT_EQ(login.size(), 13u);
  EXPECT_EQ(login["source_ip"], "");

  // an ended session loses its device name; a deleted account its user name
  call("POST", "/admin/api/users/" + ivy + "/revoke");
  call("DELETE", "/admin/api/users/" + ivy, R"({"confirm_name":"ivy"})");
  page = call_json("GET", "/admin/api/events?user_id=" + ivy);
  ASSERT_EQ(page["events"].size(), 2u);
  for (const json& e : page["events"]) {
    EXPECT_EQ(e["user_id"], ivy);
    EXPECT_EQ(e["user_name"], "");
    EXPECT_EQ(e["device_name"], "");
  }

  // 150 events of one second: by id, descending, over two pages without overlap
  for (int i = 0; i < 150; ++i) {
    db_->exec("INSERT INTO vn_events(id,at,user_id,device_id,action,namespace,status,generation,"
              "bytes,detail,source_ip) VALUES('e" + std::to_string(1000 + i) +
              "',4000000000,'','','backup','',200,0,0,'','')");
  }
  const json first = call_json("GET", "/admin/api/events");
  const json second = call_json("GET", "/admin/api/events?offset=100");
  ASSERT_EQ(first["events"].size(), 100u);
  EXPECT_EQ(first["events"][0]["id"], "e1149");
  EXPECT_EQ(first["events"][99]["id"], "e1050");
  EXPECT_EQ(second["events"][0]["id"], "e1049");
  EXPECT_EQ(second["events"][49]["id"], "e1000");
  EXPECT_EQ(second["offset"], 100);
  EXPECT_EQ(first["events"][0]["user_name"], "");
  EXPECT_EQ(call_json("GET", "/admin/api/events?user_id="), first);
  EXPECT_EQ(call_json("GET", "/admin/api/events?user_id=nobody")["events"], json::array());
  EXPECT_EQ(call_json("GET", "/admin/api/events?offset=5000000")["offset"], 1000000);
}

// The audit list as its one statement read it before the two cases were split, with the
// account (or "" for all) and the offset written in.
constexpr const char* kEventsBefore =
    "SELECT e.id,e.at,e.user_id,COALESCE(u.name,'') AS user_name,e.device_id,"
    "COALESCE(s.device_name,'') AS device_name,e.action,e.namespace,e.status,e.generation,"
    "e.bytes,e.detail,e.source_ip FROM vn_events e LEFT JOIN vn_users u ON u.id=e.user_id "
    "LEFT JOIN vn_sessions s ON s.user_id=e.user_id AND s.device_id=e.device_id "
    "WHERE ('{0}'='' OR e.user_id='{0}') ORDER BY e.at DESC,e.id DESC LIMIT 100 OFFSET {1}";

std::vector<std::vector<std::string>> event_rows(const json& page) {
  std::vector<std::vector<std::string>> rows;
  for (const json& e : page.at("events")) {
    std::vector<std::string> row;
    for (const char* key : {"id", "at", "user_id", "user_name", "device_id", "device_name",
                            "action", "namespace", "status", "generation", "bytes", "detail",
                            "source_ip"}) {
      row.push_back(e.at(key).is_string() ? e.at(key).get<std::string>() : e.at(key).dump());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST_P(AdminLive, EventPagesAreThoseOfTheSingleStatementBefore) {
  register_account("ivy", "", "Ivy's phone");
  const std::string ivy = id_of("ivy");
  const std::string ivy_device =
      db_->scalar("SELECT device_id FROM vn_sessions WHERE user_id='" + ivy + "'");
  const std::string gone = "00000000-0000-4000-8000-00000000dead";  // no account row
  // 480 events, 60 to a second, whose ids do not follow the order they were written in; each
  // third one is ivy's, on her phone or on a device without a session.
  std::string values;
  for (unsigned i = 0; i < 480; ++i) {
    const std::string id = fmt::format("{:08x}-{:04d}", i * 2654435761u, i);
    const std::string user = i % 3 == 0 ? ivy : i % 3 == 1 ? gone : i % 5 == 0 ? admin_id_ : "";
    const std::string device = i % 3 == 0 && i % 2 == 0 ? ivy_device : "dev" + std::to_string(i % 4);
    values += fmt::format("{}('{}',{},'{}','{}','upload','skins',200,{},{},'','127.0.0.1')",
                          values.empty() ? "" : ",", id, 4000000000 + i / 60, user, device, i, 7 * i);
  }
  db_->exec("INSERT INTO vn_events(id,at,user_id,device_id,action,namespace,status,generation,"
            "bytes,detail,source_ip) VALUES" + values);
  const auto before = [&](const std::string& user, int offset) {
    return db_->query(fmt::format(kEventsBefore, user, offset));
  };
  // The older events of the set-up come after these 480.
  for (const int offset : {0, 100, 250, 400, 480, 600}) {
    SCOPED_TRACE("all accounts, offset " + std::to_string(offset));
    const auto rows = event_rows(call_json("GET", "/admin/api/events?offset=" + std::to_string(offset)));
    EXPECT_EQ(rows, before("", offset));
    if (offset < 400) {
      EXPECT_EQ(rows.size(), 100u);
    }
    if (offset <= 480) {
      EXPECT_FALSE(rows.empty());
    }
  }
  for (const auto& [user, offset] : std::vector<std::pair<std::string, int>>{
           {ivy, 0}, {ivy, 100}, {ivy, 150}, {gone, 0}, {gone, 60}, {admin_id_, 0}, {"nobody", 0}}) {
    SCOPED_TRACE(user + ", offset " + std::to_string(offset));
    const auto rows = event_rows(call_json(
        "GET", "/admin/api/events?user_id=" + user + "&offset=" + std::to_string(offset)));
    EXPECT_EQ(rows, before(user, offset));
    if (user == ivy && offset == 100) {
      ASSERT_EQ(rows.size(), 62u);  // 160 written here, 2 by the registration
      EXPECT_EQ(rows[0][3], "ivy");
    }
  }
}

TEST_P(AdminLive, StatusListAndAccountCountTheStoredSizes) {
  const std::string token = register_account("ivy", "");
  const std::string ivy = id_of("ivy");
  // Sizes as stored, which the bodies here do not have.
  db_->exec("INSERT INTO vn_bundles(user_id,namespace,generation,body,byte_size,device_id,updated) "
            "VALUES('" + ivy + "','skins',1,'{}',20971520,'d',1),('" + ivy +
            "','lexicon',3,'{}',52428800,'d',1),('" + admin_id_ + "','config',2,'{}',17,'d',1)");
  const json status = call_json("GET", "/admin/api/status");
  EXPECT_EQ(status["bundles"], 3);
  EXPECT_EQ(status["bytes"], 73400337);
  std::map<std::string, std::int64_t> listed;
  const json users = call_json("GET", "/admin/api/users");
  for (const json& user : users.at("users")) {
    listed[user.at("name").get<std::string>()] = user.at("bytes").get<std::int64_t>();
  }
  EXPECT_EQ(listed, (std::map<std::string, std::int64_t>{{"ivy", 73400320}, {"root", 17}}));
  const Reply account = send(port_, Protocol::http1,
                             Call{"GET", "/api/v1/account", {"Authorization: Bearer " + token}, {}});
  ASSERT_EQ(account.status, 200) << account.body;
  EXPECT_EQ(json::parse(account.body)["storage"]["used_bytes"], 73400320);
}

// ---- TLS ----------------------------------------------------------------------------------

// A CA, a leaf signed by it, another key, an encrypted key; files in `dir`.
struct Pems {
  std::string ca, leaf, leaf_key, other_key, encrypted_key;
};

Pems make_pems(const fs::path& dir) {
  const std::string d = "'" + dir.string() + "/";
  openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=ca "
          "-keyout " + d + "ca.key' -out " + d + "ca.pem'");
  openssl("req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=leaf -keyout " + d +
          "leaf.key' -out " + d + "leaf.csr'");
  openssl("x509 -req -in " + d + "leaf.csr' -CA " + d + "ca.pem' -CAkey " + d +
          "ca.key' -CAcreateserial -days 2 -out " + d + "leaf.pem'");
  openssl("pkcs8 -topk8 -in " + d + "leaf.key' -passout pass:secret -out " + d + "enc.key'");
  return {read_file(dir / "ca.pem"), read_file(dir / "leaf.pem"), read_file(dir / "leaf.key"),
          read_file(dir / "ca.key"), read_file(dir / "enc.key")};
}

// Pairs that OpenSSL loads but no client of the server can use: a DSA key and an EC key on
// secp256k1, each with its self-signed certificate (certificate first, key second).
std::vector<std::pair<std::string, std::string>> unusable_pairs(const fs::path& dir) {
  const std::string d = "'" + dir.string() + "/";
  openssl("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out " + d +
          "dsa.params'");
  openssl("req -x509 -newkey dsa:" + d + "dsa.params' -nodes -days 2 -subj /CN=dsa -keyout " +
          d + "dsa.key' -out " + d + "dsa.pem'");
  openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:secp256k1 -nodes -days 2 "
          "-subj /CN=k1 -keyout " + d + "k1.key' -out " + d + "k1.pem'");
  return {{read_file(dir / "dsa.pem"), read_file(dir / "dsa.key")},
          {read_file(dir / "k1.pem"), read_file(dir / "k1.key")}};
}

std::string upload(const std::string& cert, const std::string& key) {
  return json{{"certificate", security::encode_base64(cert)},
              {"private_key", security::encode_base64(key)}}
      .dump();
}

TEST_P(AdminLive, TlsUploadsAreCheckedBeforeAnythingIsStored) {
  const Pems pems = make_pems(db_->root());
  const auto unusable = unusable_pairs(db_->root());
  const std::string chain = pems.leaf + pems.ca;
  const std::string good = security::encode_base64(pems.leaf_key);
  const std::string no_certificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string b64_chain = security::encode_base64(chain);
  std::string broken = b64_chain;
  broken.insert(64, "\n");
  // a text whose Base64 needs padding, without it
  std::string padded = chain + "\n";
  while (padded.size() % 3 == 0) padded += "\n";
  std::string unpadded = security::encode_base64(padded);
  unpadded.erase(unpadded.find('='));
  struct Case {
    std::string body;
    long status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{}", 400, "请同时选择 PEM 证书和私钥文件"},
      {json{{"certificate", b64_chain}}.dump(), 400, "请同时选择 PEM 证书和私钥文件"},
      {json{{"certificate", b64_chain}, {"private_key", 5}}.dump(), 400,
       "请同时选择 PEM 证书和私钥文件"},
      {json{{"certificate", broken}, {"private_key", good}}.dump(), 400, "证书文件编码错误"},
      {json{{"certificate", unpadded}, {"private_key", good}}.dump(), 400, "证书文件编码错误"},
      {json{{"certificate", ""}, {"private_key", good}}.dump(), 400, "证书文件为空或过大"},
      {json{{"certificate", std::string(1500000, 'A')}, {"private_key", good}}.dump(), 400,
       "证书文件为空或过大"},
      {json{{"certificate", std::string(1500001, 'A')}, {"private_key", good}}.dump(), 413,
       "证书文件过大"},
      {upload(pems.leaf_key, pems.leaf_key), 400, "证书文件中没有证书"},
      {upload("-----BEGIN CERTIFICATE-----\nAAAA\n", pems.leaf_key), 400,
       "证书不是有效的 PEM 格式"},
      {upload(chain, pems.leaf), 400, "私钥文件中没有私钥"},
      {upload(chain, pems.encrypted_key), 400, "私钥文件中没有私钥"},
      {upload(chain, "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n"), 400,
       "私钥不是有效的 PEM 格式"},
      {upload(chain, pems.other_key), 400, "证书与私钥不匹配或不受支持"},
      {upload(pems.ca + pems.leaf, pems.leaf_key), 400, "证书与私钥不匹配或不受支持"},
      {upload(unusable[0].first, unusable[0].second), 400, "证书与私钥不匹配或不受支持"},
      {upload(unusable[1].first, unusable[1].second), 400, "证书与私钥不匹配或不受支持"},
      {upload(no_certificate + chain, pems.leaf_key), 400, "证书与私钥不匹配或不受支持"},
      {upload(chain + no_certificate, pems.leaf_key), 400, "证书不是有效的 PEM 格式"},
      {"{" + std::string(1600000, ' ') + "}", 413, "请求超过大小限制"},
  };
  for (const Case& c : cases) {
    const Reply r = call("POST", "/admin/api/tls", c.body);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.body, error_of(c.message));
  }
  EXPECT_FALSE(fs::exists(db_->data_dir() / "tls"));
  EXPECT_TRUE(events("tls-import").empty());
}

TEST_P(AdminLive, ImportedChainServesTlsAfterTheRestart) {
  const Pems pems = make_pems(db_->root());
  const std::string chain = pems.leaf + pems.ca;
  // the key file holds the certificate first and a second key after the first one
  const Reply r = call("POST", "/admin/api/tls", upload(chain, pems.leaf + pems.leaf_key + pems.other_key));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string https = "https://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(r.body, json({{"certificate_type", "trusted"}, {"ok", true}, {"public_url", https},
                          {"restart_scheduled", true}}).dump());

  const fs::path tls = db_->data_dir() / "tls";
  EXPECT_EQ(fs::status(tls).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  EXPECT_EQ(read_file(tls / "certificate.pem"), chain);
  // only the key that was checked is stored
  EXPECT_EQ(read_file(tls / "private-key.pem"), pems.leaf_key);
  const json config = saved_config();
  EXPECT_EQ(config["tls_cert"], (tls / "certificate.pem").string());
  EXPECT_EQ(config["tls_key"], (tls / "private-key.pem").string());
  EXPECT_EQ(config["public_url"], https);
  EXPECT_EQ(json::parse(read_file(db_->data_dir() / "public" / "status.json"))["url"], https);
  EXPECT_EQ(call_json("GET", "/admin/api/status")["config"]["tls_configured"], true);
  const auto rows = events("tls-import");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], admin_id_);
  EXPECT_EQ(rows[0][3], "200");

  // a second import keeps the paths; the listener changes only with the next start
  ASSERT_EQ(call("POST", "/admin/api/tls", upload(chain, pems.leaf_key)).status, 200);
  EXPECT_EQ(saved_config()["tls_cert"], config["tls_cert"]);
  EXPECT_EQ(call("GET", "/healthz").status, 200);
  restart();
  const Reply secure = send(port_, Protocol::tls_http1, Call{"GET", "/healthz", {}, {}});
  EXPECT_EQ(secure.status, 200) << secure.error;
}

// The only subject alternative name of the stored certificate, as "IP:..." or "DNS:...".
std::vector<std::string> alt_names(const fs::path& cert_file, int& curve, int& signature) {
  const std::string pem = read_file(cert_file);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  std::vector<std::string> out;
  if (cert == nullptr) return out;
  signature = X509_get_signature_nid(cert);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  char group[64] = {};
  size_t len = 0;
  EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len);
  curve = OBJ_sn2nid(group);
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      std::string text = "IP:";
      for (int b = 0; b < ip->length; ++b) {
        text += (b ? "." : "") + std::to_string(ip->data[b]);
      }
      out.push_back(text);
    } else if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(dns->data), dns->length));
    } else {
      out.push_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  X509_free(cert);
  return out;
}

TEST_P(AdminLive, SelfSignedCertificateNamesThePublicHost) {
  const fs::path cert = db_->data_dir() / "tls" / "certificate.pem";
  const std::string port = std::to_string(port_);
  Reply r = call("POST", "/admin/api/tls/self-signed", "ignored");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, json({{"certificate_type", "self-signed"}, {"ok", true},
                          {"public_url", "https://127.0.0.1:" + port},
                          {"restart_scheduled", true}}).dump());
  int curve = 0, signature = 0;
  EXPECT_EQ(alt_names(cert, curve, signature), std::vector<std::string>{"IP:127.0.0.1"});
  EXPECT_EQ(curve, NID_X9_62_prime256v1);
  EXPECT_EQ(signature, NID_ecdsa_with_SHA256);

  ASSERT_EQ(call("PUT", "/admin/api/settings",
                 R"({"public_url":"http://Sync.Example.LAN:443/"})").status, 200);
  r = call("POST", "/admin/api/tls/self-signed");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["public_url"], "https://sync.example.lan");
  EXPECT_EQ(alt_names(cert, curve, signature), std::vector<std::string>{"DNS:sync.example.lan"});
  EXPECT_EQ(events("tls-self-signed").size(), 2u);
  // the stored pair starts the server over TLS
  restart();
  EXPECT_EQ(send(port_, Protocol::tls_h2, Call{"GET", "/healthz", {}, {}}).status, 200);
}

// ---- service restart ----------------------------------------------------------------------

TEST_P(AdminLive, RestartWithoutAnInstalledServiceDoesNothing) {
  const Reply r = call("POST", "/admin/api/service/restart", "{\"any\":1}");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, R"({"ok":true,"restart_scheduled":true})");
  const auto rows = events("service-restart");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{admin_id_, rows[0][1], "", "202", "0", "0", ""}));
  EXPECT_FALSE(rows[0][1].empty());

  // the child asks systemd about the unit, finds none and ends
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (recorded_calls(systemctl_log_).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(recorded_calls(systemctl_log_).size(), 1u);
  EXPECT_EQ(recorded_calls(systemctl_log_)[0].args, "cat VelNorSyncServer.service");
  // nothing follows within the restart's delay
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(recorded_calls(systemctl_log_).size(), 1u);
  EXPECT_TRUE(server_->running());
}

TEST_P(AdminLive, RestartOfTheInstalledServiceComesTwoSecondsLater) {
  // a `sh` in the server's working directory must never run
  const fs::path cwd = db_->root() / "cwd";
  fs::create_directories(cwd);
  const fs::path planted = db_->root() / "planted-ran";
  write_file(cwd / "sh", "#!/bin/sh\ntouch '" + planted.string() + "'\n");
  fs::permissions(cwd / "sh", fs::perms::owner_all);
  restart({{"VELNOR_SYSTEMCTL_UNITS", "other.service VelNorSyncServer.service"},
           {"PATH", std::string(VELNOR_TEST_SUPPORT_DIR) + "::.:" + std::getenv("PATH")}},
          cwd);

  // nothing requires a restart: none is started
  EXPECT_EQ(call("PUT", "/admin/api/settings", R"({"restart":true})").body,
            R"({"ok":true,"restart_required":false,"restart_scheduled":false})");
  const Reply r = call("POST", "/admin/api/service/restart");
  ASSERT_EQ(r.status, 202) << r.body;

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (recorded_calls(systemctl_log_).size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto calls = recorded_calls(systemctl_log_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, "cat VelNorSyncServer.service");
  EXPECT_EQ(calls[1].args, "--no-block restart VelNorSyncServer");
  EXPECT_GE(calls[1].at - calls[0].at, 1.9);
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_TRUE(server_->running());
}

TEST_P(AdminLive, SettingsStartTheRestartWhenAskedAndRequired) {
  restart({{"VELNOR_SYSTEMCTL_UNITS", "VelNorSyncServer.service"}});
  const PortLease port;
  const std::string moved = "127.0.0.1:" + std::to_string(port.port());
  EXPECT_EQ(call("PUT", "/admin/api/settings", json{{"listen", moved}, {"restart", true}}.dump()).body,
            R"({"ok":true,"restart_required":true,"restart_scheduled":true})");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (recorded_calls(systemctl_log_).size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto calls = recorded_calls(systemctl_log_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args, "--no-block restart VelNorSyncServer");
  // the listener keeps its address until the restart; the settings are saved and audited
  EXPECT_EQ(call("GET", "/healthz").status, 200);
  EXPECT_EQ(saved_config()["listen"], moved);
  EXPECT_EQ(events("settings-update").size(), 1u);
  EXPECT_TRUE(events("service-restart").empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, AdminLive, VELNOR_BOTH_ENGINES);

}  // namespace
}  // namespace velnor::test
