// The HTTP front of the real server over HTTP/1.1, h2c with prior knowledge and TLS (HTTP/1.1
// and h2 by ALPN): the security headers, the routing of HEAD and GET, the origin check and
// the request log.
#include "support/server_process.h"
#include "support/files.h"

#include <gtest/gtest.h>

namespace velnor::test {
namespace {

namespace fs = std::filesystem;

// Expected values are compared with the whole list of values a reply carries for the name, so a
// header that is missing, changed or sent twice fails the test.
const std::pair<std::string, std::string> kSecurityHeaders[] = {
    {"cache-control", "no-store"},
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "DENY"},
    {"referrer-policy", "no-referrer"},
    {"content-security-policy",
     "default-src 'self'; style-src 'self'; script-src 'self'; frame-ancestors 'none'; "
     "base-uri 'none'"},
};

// Expected bodies come from the asset files themselves, so editing a page or script needs no
// change to the routing table below.
std::string asset(const std::string& name) { return read_file(fs::path(VELNOR_ASSETS_DIR) / name); }

// A running server on a fresh data directory, over TLS for the TLS protocols.
class Front : public ::testing::TestWithParam<Protocol> {
 protected:
  // The configuration has to be complete before start_ready() at the end; the address is already
  // available at this point and goes into public_url.
  void SetUp() override {
    auto& config = server_.config;
    config["public_url"] = "http://" + address() + "/";
    config["registration"] = true;
    if (is_tls(GetParam())) {
      const auto [cert, key] = make_tls_pair(server_.dir());
      config["tls_cert"] = cert.string();
      config["tls_key"] = key.string();
      // Replaces the http URL set above. The scheme has to match the one the server speaks,
      // because the origin test expects an Origin equal to the public address to pass even under a
      // foreign Host.
      config["public_url"] = "https://" + address() + "/";
    }
    server_.start_ready();
  }

  // The checks here are non-fatal, so the caller still gets the reply to inspect. Comparing the
  // version catches a connection that fell back to another protocol, which would otherwise let an
  // h2 run pass over HTTP/1.1.
  Reply call(Call c) {
    Reply r = server_.send(c, GetParam());
    EXPECT_EQ(r.error, "") << c.method << " " << c.target;
    EXPECT_EQ(r.version, curl_version_of(GetParam())) << c.method << " " << c.target;
    return r;
  }

  std::string scheme() const { return is_tls(GetParam()) ? "https" : "http"; }
  std::string address() const { return server_.address(); }

  // Stops the server and returns its log events.
  std::vector<nlohmann::json> stop() {
    // The server is stopped before its log is read, so the events of finished requests are all
    // there. A test can send nothing after this.
    EXPECT_EQ(server_.stop(), 0) << server_.err();
    return server_.log_events();
  }

  ServerProcess server_;
};

// Runs each TEST_P below once per protocol, with the protocol's name as the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Protocols, Front,
                         ::testing::Values(Protocol::http1, Protocol::h2c, Protocol::tls_http1,
                                           Protocol::tls_h2),
                         [](const auto& info) { return std::string(protocol_name(info.param)); });

TEST_P(Front, PutsTheSecurityHeadersOnEveryAnswer) {
  // The token separates two answers for the same unknown path: /nowhere gives 401 without it and
  // 404 with it.
  const Reply registered =
      call({.method = "POST",
            .target = "/api/v1/auth/register",
            .body = R"({"name":"alice","password":"correct horse battery"})"});
  ASSERT_EQ(registered.status, 200) << registered.body;
  const std::string token = nlohmann::json::parse(registered.body).value("session_token", "");
  ASSERT_FALSE(token.empty()) << registered.body;

  // Success and refusals from different stages are mixed on purpose. POST /x carries no token yet
  // expects 403, not 401, which shows that the origin check comes before authentication.
  const std::pair<Call, long> calls[] = {
      {{.target = "/"}, 200},
      {{.target = "/app.js"}, 200},
      {{.target = "/app.css"}, 200},
      {{.target = "/healthz"}, 200},
      {{.target = "/api/v1/server"}, 200},
      {{.target = "/nowhere"}, 401},
      {{.method = "HEAD", .target = "/"}, 401},
      {{.target = "/nowhere", .headers = {"Authorization: Bearer " + token}}, 404},
      {{.method = "POST", .target = "/x", .headers = {"Origin: http://elsewhere.example"}}, 403},
      {{.method = "POST", .target = "/api/v1/auth/login", .body = "{"}, 400},
  };
  for (const auto& [c, status] : calls) {
    const Reply r = call(c);
    EXPECT_EQ(r.status, status) << c.method << " " << c.target << " " << r.body;
    for (const auto& [name, value] : kSecurityHeaders) {
      EXPECT_EQ(r.values(name), std::vector<std::string>{value}) << c.target << " " << name;
    }
  }
}

TEST_P(Front, RoutesHeadAndGet) {
  const std::string html = "text/html; charset=utf-8";
  const std::string unauthorized = R"({"error":"登录已失效，请重新登录"})";
  struct Case {
    Call call;
    long status;
    std::string content_type;
    std::string body;
  };
  // Matching is exact on the path: /admin/ serves the page, but /app.js/ and /admin/users fall
  // through to authentication, while a query as in /healthz?x=1 is ignored. HEAD is not served as
  // GET: it gets 401 with the JSON content type and an empty body. A foreign Origin does not stop
  // a GET.
  const Case cases[] = {
      {{.target = "/"}, 200, html, asset("index.html")},
      {{.target = "/admin"}, 200, html, asset("index.html")},
      {{.target = "/admin/"}, 200, html, asset("index.html")},
      {{.target = "/app.js"}, 200, "text/javascript; charset=utf-8", asset("app.js")},
      {{.target = "/app.css"}, 200, "text/css; charset=utf-8", asset("app.css")},
      {{.target = "/healthz", .headers = {"Origin: http://elsewhere.example"}}, 200,
       "application/json", R"({"status":"ok","version":"0.1.1"})"},
      {{.target = "/api/v1/server"}, 200, "application/json",
       R"({"initialized":true,"name":"岚序自建同步服务","official_api":"https://sync.velnor.example/api/v1","registration":true,"version":"0.1.1"})"},
      {{.target = "/admin/users"}, 401, "application/json", unauthorized},
      {{.target = "/app.js/"}, 401, "application/json", unauthorized},
      {{.target = "/healthz?x=1"}, 200, "application/json", R"({"status":"ok","version":"0.1.1"})"},
      {{.method = "HEAD", .target = "/"}, 401, "application/json", ""},
      {{.method = "HEAD", .target = "/healthz"}, 401, "application/json", ""},
  };
  for (const auto& c : cases) {
    const Reply r = call(c.call);
    EXPECT_EQ(r.status, c.status) << c.call.method << " " << c.call.target;
    EXPECT_EQ(r.values("content-type"), std::vector<std::string>{c.content_type})
        << c.call.target;
    EXPECT_EQ(r.body, c.body) << c.call.method << " " << c.call.target;
  }
}

TEST_P(Front, ChecksTheOriginOfChangingRequests) {
  const std::string host = address();
  const bool h2 = is_h2(GetParam());
  const std::string s = scheme();
  struct Case {
    std::vector<std::string> headers;
    long status;  // 401: passed the check and reached authentication
  };
  // An origin equal to the public address passes under any Host, as the fifth row shows. With a
  // trailing slash it passes only when Host agrees: the third row gets 401, the fourth 403. Scheme
  // case is ignored, but a path or another host name on the same port is refused.
  std::vector<Case> cases = {
      {{}, 401},
      {{"Origin: " + s + "://" + host}, 401},
      {{"Origin: " + s + "://" + host + "/"}, 401},
      {{"Origin: " + s + "://" + host + "/", "Host: other.example"}, 403},
      {{"Origin: " + s + "://" + host, "Host: other.example"}, 401},
      {{"Origin: " + std::string(s == "http" ? "HTTP" : "HTTPS") + "://" + host}, 401},
      {{"Origin: " + s + "://" + host + "/console"}, 403},
      {{"Origin: " + s + "://localhost:" + std::to_string(server_.port())}, 403},
      {{"Origin: ftp://" + host}, 403},
      {{"Origin: null"}, 403},
      {{"Origin: http://caf\xC3\xA9.example"}, 401},
  };
  // A name with nothing after the colon makes curl leave that header out. HTTP/2 carries the host
  // in :authority instead, so these rows are for HTTP/1.1 only.
  if (!h2) {
    // Without a host header nothing but the public address itself passes.
    cases.push_back({{"Origin: " + s + "://LOCALHOST:" + std::to_string(server_.port()), "Host:"}, 403});
    cases.push_back({{"Origin: " + s + "://" + host, "Host:"}, 401});
  }
  for (const auto& c : cases) {
    // An unknown path without a token changes nothing on the server, and a request that passes the
    // origin check always ends in 401.
    const Reply r = call({.method = "POST", .target = "/api/v1/nothing", .headers = c.headers});
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "-" : c.headers[0]) << " " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error":"请求来源不匹配当前页面地址"})");
    }
  }
}

TEST_P(Front, LogsOneEventPerRequest) {
  // The three requests cover what the logged path keeps: the query is dropped, so this one is
  // logged as /api/v1/account, while the trailing slash of /a/b/ stays.
  call({.target = "/api/v1/account?offset=5&q=x"});
  call({.method = "HEAD", .target = "/healthz"});
  call({.method = "DELETE", .target = "/a/b/"});
  const auto events = stop();
  std::vector<nlohmann::json> http;
  for (const auto& e : events) {
    if (e["fields"]["message"] == "http") http.push_back(e);
  }
  // Fatal, because the loop below indexes three entries.
  ASSERT_EQ(http.size(), 3u);
  const std::tuple<std::string, std::string, int> expected[] = {
      {"GET", "/api/v1/account", 401}, {"HEAD", "/healthz", 401}, {"DELETE", "/a/b/", 401}};
  // Compared by position: each call waits for its reply before the next is sent, so the log order
  // is the request order.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& e = http[i];
    EXPECT_EQ(e["level"], "INFO");
    EXPECT_EQ(e["target"], "velnor_sync_server::api");
    EXPECT_EQ(e["fields"]["method"], std::get<0>(expected[i]));
    EXPECT_EQ(e["fields"]["path"], std::get<1>(expected[i]));
    EXPECT_EQ(e["fields"]["status"], std::get<2>(expected[i]));
    // The duration differs between runs, so only its type is checked; a negative or fractional
    // number fails.
    EXPECT_TRUE(e["fields"]["elapsed_ms"].is_number_unsigned());
  }
}

}  // namespace
}  // namespace velnor::test
