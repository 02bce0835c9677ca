/*
 * Tests the rules a Config must meet before use, through tables of small changes to the default.
 * For each case, run applies the change, collects the error chain from validate_config and
 * compares it with the expected one; an empty chain means the config passes. Validation stops at
 * the first broken rule, so cases that break two rules pin the order: listen syntax before the
 * URL, the URL before listen port 0, the database before the ranges, the ranges before the TLS
 * pair.
 */
#include "config/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace velnor::config {
namespace {

// These texts are repeated here, not taken from the validator, so that a change of wording there
// fails a test.
constexpr const char* kListen = "监听地址须为 IP:端口";
constexpr const char* kUrl = "服务地址无效";
constexpr const char* kUrlForm = "服务地址应为 https://域名 或 http://局域网IP:端口，不含路径";
constexpr const char* kPort = "服务端口不能为 0";
constexpr const char* kDatabase = "数据库只支持 sqlite / postgres";
constexpr const char* kPostgres = "请填写 PostgreSQL 连接串";
constexpr const char* kRange = "备份、记录保留或配额超出允许范围";
constexpr const char* kTls = "TLS 证书和私钥须同时指定";

// One row of a table: the name labels a failure, and the change is applied to a fresh default
// config.
struct Case {
  const char* name;
  std::function<void(Config&)> change;
  // The error chain, outermost first; empty when the configuration passes.
  std::vector<std::string> chain;
};

// Catches std::exception and flattens nested causes. A rule with no underlying parser error gives
// one entry, while a listen address that cannot be parsed gives two.
std::vector<std::string> chain_of(const Config& c) {
  try {
    validate_config(c);
    return {};
  } catch (const std::exception& e) {
    return common::error_chain(e);
  }
}

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Built anew for each case, so that one change cannot leak into the next.
    Config config;
    c.change(config);
    // Taken after the change and before validation, to prove that validation does not trim or
    // normalise the settings it reads.
    const Config before = config;
    EXPECT_EQ(chain_of(config), c.chain) << c.name;
    EXPECT_EQ(config, before) << c.name;
  }
}

TEST(ValidateConfig, DefaultPasses) { EXPECT_NO_THROW(validate_config(Config{})); }

TEST(ValidateConfig, Listen) {
  // The second entry is the address parser's own message, nested below the one for the setting.
  const std::vector<std::string> bad = {kListen, "invalid socket address syntax"};
  run({
      {"host name", [](Config& c) { c.listen = "localhost:8787"; }, bad},
      {"no port", [](Config& c) { c.listen = "127.0.0.1"; }, bad},
      {"port too large", [](Config& c) { c.listen = "127.0.0.1:65536"; }, bad},
      {"blank before", [](Config& c) { c.listen = " 127.0.0.1:8787"; }, bad},
      {"blank after", [](Config& c) { c.listen = "127.0.0.1:8787 "; }, bad},
      {"empty", [](Config& c) { c.listen = ""; }, bad},
      {"ipv6 any", [](Config& c) { c.listen = "[::]:8787"; }, {}},
      {"ipv6 scope", [](Config& c) { c.listen = "[fe80::1%3]:8787"; }, {}},
      {"port 0", [](Config& c) { c.listen = "0.0.0.0:0"; }, {kPort}},
      {"port 0 and url path",
       [](Config& c) {
         // Both the port and the URL are wrong, and only the URL is reported: port 0 is tested
         // after the URL, although it belongs to listen.
         c.listen = "0.0.0.0:0";
         c.public_url = "http://127.0.0.1:8787/admin";
       },
       {kUrlForm}},
      {"bad listen comes first",
       [](Config& c) {
         // Three settings are wrong at once, yet the chain holds just the listen error and its
         // cause; errors are not gathered.
         c.listen = "x";
         c.public_url = "nope";
         c.database = "mysql";
       },
       bad},
  });
}

TEST(ValidateConfig, PublicUrl) {
  // A URL that does not parse gives kUrl plus the parser's reason, while one that parses but has
  // the wrong shape gives kUrlForm alone. A single trailing slash is accepted and two are not. A
  // lone ? or # is refused even with nothing after it, so testing for an empty query or fragment
  // would not be enough. Port 0 is allowed here, unlike in listen.
  run({
      {"trailing slash", [](Config& c) { c.public_url = "http://127.0.0.1:8787/"; }, {}},
      {"https domain", [](Config& c) { c.public_url = "https://sync.example.com"; }, {}},
      {"upper-case scheme", [](Config& c) { c.public_url = "HTTPS://Sync.Example.com"; }, {}},
      {"any port", [](Config& c) { c.public_url = "http://10.0.0.2:0"; }, {}},
      {"blanks around",
       [](Config& c) { c.public_url = "  http://127.0.0.1:8787 "; }, {}},
      {"path", [](Config& c) { c.public_url = "http://127.0.0.1:8787/admin"; }, {kUrlForm}},
      {"two slashes", [](Config& c) { c.public_url = "http://127.0.0.1:8787//"; }, {kUrlForm}},
      {"lone ?", [](Config& c) { c.public_url = "http://127.0.0.1:8787?"; }, {kUrlForm}},
      {"lone #", [](Config& c) { c.public_url = "http://127.0.0.1:8787#"; }, {kUrlForm}},
      {"user", [](Config& c) { c.public_url = "http://me@127.0.0.1:8787"; }, {kUrlForm}},
      {"password", [](Config& c) { c.public_url = "http://:pw@127.0.0.1:8787"; }, {kUrlForm}},
      {"ftp", [](Config& c) { c.public_url = "ftp://127.0.0.1:8787"; }, {kUrlForm}},
      {"opaque", [](Config& c) { c.public_url = "mailto:admin@example.com"; }, {kUrlForm}},
      {"no scheme",
       [](Config& c) { c.public_url = "127.0.0.1:8787"; },
       {kUrl, "relative URL without a base"}},
      {"empty host", [](Config& c) { c.public_url = "http://"; }, {kUrl, "empty host"}},
      {"bad port",
       [](Config& c) { c.public_url = "http://127.0.0.1:99999"; },
       {kUrl, "invalid port number"}},
      {"bad ipv4",
       [](Config& c) { c.public_url = "http://1.2.3.256"; },
       {kUrl, "invalid IPv4 address"}},
      {"bad character",
       [](Config& c) { c.public_url = "http://exa mple.com"; },
       {kUrl, "invalid domain character"}},
  });
}

TEST(ValidateConfig, Database) {
  run({
      {"capitalised", [](Config& c) { c.database = "SQLite"; }, {kDatabase}},
      {"empty", [](Config& c) { c.database = ""; }, {kDatabase}},
      {"postgres without url", [](Config& c) { c.database = "postgres"; }, {kPostgres}},
      {"postgres short url",
       [](Config& c) {
         // "postgre" is one letter short of the prefix "postgres", which the URL must begin with.
         c.database = "postgres";
         c.database_url = "postgre";
       },
       {kPostgres}},
      {"postgres capital url",
       [](Config& c) {
         // The prefix is compared with case, so the capital P is refused.
         c.database = "postgres";
         c.database_url = "Postgres://h/db";
       },
       {kPostgres}},
      {"postgres url exactly the prefix",
       [](Config& c) {
         // Only the prefix is tested: the bare word passes, and whether it can be used to connect
         // is not decided here.
         c.database = "postgres";
         c.database_url = "postgres";
       },
       {}},
      {"postgresql scheme",
       [](Config& c) {
         c.database = "postgres";
         c.database_url = "postgresql://u:p@localhost/sync";
       },
       {}},
      {"sqlite ignores url", [](Config& c) { c.database_url = "anything"; }, {}},
      {"database before ranges",
       [](Config& c) {
         // With both settings wrong, the database message wins over the range message.
         c.database = "SQLite";
         c.quota_mb = 0;
       },
       {kDatabase}},
  });
}

TEST(ValidateConfig, Ranges) {
  // The rows sit on both sides of a limit: 168 hours passes and 169 fails, 32 MB passes and 31
  // fails. All ranges share one message, so the case name is what tells a failing row apart. The
  // signed fields also get -1, which must not slip through as a huge unsigned number.
  run({
      {"backup_hours 0", [](Config& c) { c.backup_hours = 0; }, {kRange}},
      {"backup_hours 1", [](Config& c) { c.backup_hours = 1; }, {}},
      {"backup_hours 168", [](Config& c) { c.backup_hours = 168; }, {}},
      {"backup_hours 169", [](Config& c) { c.backup_hours = 169; }, {kRange}},
      {"backup_days 0", [](Config& c) { c.backup_days = 0; }, {kRange}},
      {"backup_days 3650", [](Config& c) { c.backup_days = 3650; }, {}},
      {"backup_days 3651", [](Config& c) { c.backup_days = 3651; }, {kRange}},
      {"backup_max_mb 31", [](Config& c) { c.backup_max_mb = 31; }, {kRange}},
      {"backup_max_mb 32", [](Config& c) { c.backup_max_mb = 32; }, {}},
      {"backup_max_mb 1048576", [](Config& c) { c.backup_max_mb = 1048576; }, {}},
      {"backup_max_mb 1048577", [](Config& c) { c.backup_max_mb = 1048577; }, {kRange}},
      {"audit_days -1", [](Config& c) { c.audit_days = -1; }, {kRange}},
      {"audit_days 0", [](Config& c) { c.audit_days = 0; }, {kRange}},
      {"audit_days 3650", [](Config& c) { c.audit_days = 3650; }, {}},
      {"audit_days 3651", [](Config& c) { c.audit_days = 3651; }, {kRange}},
      {"quota_mb 0", [](Config& c) { c.quota_mb = 0; }, {kRange}},
      {"quota_mb -1", [](Config& c) { c.quota_mb = -1; }, {kRange}},
      {"quota_mb 10240", [](Config& c) { c.quota_mb = 10240; }, {}},
      {"quota_mb 10241", [](Config& c) { c.quota_mb = 10241; }, {kRange}},
      {"ranges before tls",
       [](Config& c) {
         // A certificate without its key would fail too, but the range error has to come first.
         c.quota_mb = 0;
         c.tls_cert = "cert.pem";
       },
       {kRange}},
  });
}

TEST(ValidateConfig, TlsPair) {
  // Both paths must be given or both left empty. A single blank counts as given, since the text is
  // not trimmed.
  run({
      {"cert only", [](Config& c) { c.tls_cert = "cert.pem"; }, {kTls}},
      {"key only", [](Config& c) { c.tls_key = "key.pem"; }, {kTls}},
      {"blank cert only", [](Config& c) { c.tls_cert = " "; }, {kTls}},
      {"missing files",
       [](Config& c) {
         // The files do not exist and the pair still passes, so validation does not look at the
         // disk.
         c.tls_cert = "/nonexistent/cert.pem";
         c.tls_key = "/nonexistent/key.pem";
       },
       {}},
      {"blanks",
       [](Config& c) {
         // Blank and tab both count as filled in, which makes this a complete pair.
         c.tls_cert = " ";
         c.tls_key = "\t";
       },
       {}},
  });
}

}  // namespace
}  // namespace velnor::config
