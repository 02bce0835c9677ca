/*
 * Sends requests through request_middleware and the dispatcher against a real SQLite database,
 * then compares status, content type and body with exact expectations. The fixture opens the
 * database on the first send and reuses that state for the rest of the test, so config_ must be
 * changed before anything is sent. Each coroutine is run to its end on the fixture's runtime,
 * which makes the calls sequential. A 401 in these tests mostly means that a request got past
 * routing and origin checks and stopped at the login.
 */
#include "api/dispatch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/router.h"
#include "db/schema.h"
#include "support.h"

namespace velnor::api {
namespace {

namespace asio = boost::asio;

namespace fs = std::filesystem;
using test::make_request;

// Binary mode keeps the bytes as they are on disk, since the result is compared with a served
// body. A file that can't be opened yields an empty string, not an error.
std::string asset(const std::string& name) {
  std::ifstream in(fs::path(VELNOR_ASSETS_DIR) / name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A state over a fresh SQLite database, served through the catch-all handler.
class Dispatch : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side apart. Tests within one process share
  // the path, so whatever an earlier one left is removed first.
  Dispatch() : dir_(fs::temp_directory_path() / ("velnor-api-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    config_.public_url = "http://sync.lan.example:8787/";
  }
  ~Dispatch() override {
    // state_ is null if the test sent nothing. The pool is closed before its files are deleted.
    if (state_) runtime_.block_on(close_pool(state_));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static asio::awaitable<void> close_pool(std::shared_ptr<AppState> state) {
    co_await state->pool.close();
  }
  // The parameters are taken by value so that they live in the coroutine frame across the
  // co_await. They are moved from only after open_database has used them.
  static asio::awaitable<std::shared_ptr<AppState>> open(fs::path dir, config::Config config) {
    db::DbPool pool = co_await db::open_database(dir, config);
    co_return AppState::create(std::move(pool), std::move(config), std::move(dir));
  }
  static asio::awaitable<http::Response> serve(std::shared_ptr<AppState> state,
                                               http::Request request) {
    http::Response response =
        co_await request_middleware(std::move(state), request, make_dispatcher());
    // The body as a connection sends it: its pieces in order.
    for (const auto& part : response.parts) response.body += part.view();
    // The pieces are now in body; dropping them keeps the response from holding the same bytes
    // twice.
    response.parts.clear();
    co_return response;
  }

  http::Response send(http::Request request) {
    // The state gets a copy of config_, so later changes to the member don't reach it.
    if (!state_) state_ = runtime_.block_on(open(dir_, config_));
    return runtime_.block_on(serve(state_, std::move(request)));
  }

  common::Runtime runtime_{1};
  fs::path dir_;
  config::Config config_;
  std::shared_ptr<AppState> state_;
};

struct Route {
  std::string method;
  std::string target;
  int status;
  std::string content_type;
  std::string body;
};

TEST_F(Dispatch, RoutesHeadAndGet) {
  const std::string page = asset("index.html");
  const std::string html = "text/html; charset=utf-8";
  const std::string json = "application/json";
  const std::string unauthorized = R"({"error":"登录已失效，请重新登录"})";
  // Paths match exactly: a query is ignored and /admin/ works, but /app.js/, /ADMIN and a
  // lower-case "get" fall through to 401, not 404. HEAD is not answered as GET either.
  const Route routes[] = {
      {"GET", "/", 200, html, page},
      {"GET", "/admin", 200, html, page},
      {"GET", "/admin/", 200, html, page},
      {"GET", "/?tab=users", 200, html, page},
      {"GET", "/app.js", 200, "text/javascript; charset=utf-8", asset("app.js")},
      {"GET", "/app.css", 200, "text/css; charset=utf-8", asset("app.css")},
      {"GET", "/healthz", 200, json, R"({"status":"ok","version":"0.1.1"})"},
      {"GET", "/api/v1/server", 200, json,
       R"({"initialized":true,"name":"岚序自建同步服务","official_api":"https://sync.velnor.example/api/v1","registration":false,"version":"0.1.1"})"},
      {"GET", "/admin/x", 401, json, unauthorized},
      {"GET", "/app.js/", 401, json, unauthorized},
      {"GET", "/ADMIN", 401, json, unauthorized},
      {"GET", "/healthz/", 401, json, unauthorized},
      {"GET", "/api/v1/account", 401, json, unauthorized},
      {"get", "/", 401, json, unauthorized},
      {"HEAD", "/", 401, json, unauthorized},
      {"HEAD", "/healthz", 401, json, unauthorized},
      {"HEAD", "/api/v1/server", 401, json, unauthorized},
  };
  for (const auto& r : routes) {
    const http::Response answer = send(make_request(r.method, r.target));
    EXPECT_EQ(answer.status, r.status) << r.method << " " << r.target;
    EXPECT_EQ(answer.headers.get("content-type"), r.content_type) << r.method << " " << r.target;
    EXPECT_EQ(answer.body, r.body) << r.method << " " << r.target;
  }
}

TEST_F(Dispatch, ServesGetWhateverTheOrigin) {
  const http::Response answer =
      send(make_request("GET", "/healthz", {{"Origin", "https://elsewhere.example"}}));
  EXPECT_EQ(answer.status, 200);
}

TEST_F(Dispatch, ChecksTheOriginOfOtherMethods) {
  const std::string refused = R"({"error":"请求来源不匹配当前页面地址"})";
  // 401 means the origin was accepted and the login stopped the request; 403 means the origin was
  // refused. An Origin equal to public_url without its final slash passes even under another Host,
  // while the same value with the slash is refused. No Origin at all passes.
  const std::pair<http::Headers, int> cases[] = {
      {{}, 401},
      {{{"Origin", "http://sync.lan.example:8787"}, {"Host", "elsewhere.example"}}, 401},
      {{{"Origin", "HTTP://SYNC.LAN.EXAMPLE:8787"}, {"Host", "sync.lan.example:8787"}}, 401},
      {{{"Origin", "http://sync.lan.example:8787/"}, {"Host", "elsewhere.example"}}, 403},
      {{{"Origin", "https://elsewhere.example"}, {"Host", "sync.lan.example:8787"}}, 403},
      {{{"Origin", "http://sync.lan.example:8787"}}, 401},
      {{{"Origin", "http://elsewhere.example"}}, 403},
  };
  for (const auto& [headers, status] : cases) {
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
      const http::Response answer = send(make_request(method, "/api/v1/nothing", headers));
      EXPECT_EQ(answer.status, status) << method << " " << headers.get("origin").value_or("-");
      if (status == 403) {
        EXPECT_EQ(answer.body, refused);
      }
    }
  }
}

TEST_F(Dispatch, AnswersTheRegistrationFlag) {
  // Set before the first send, which is when the state copies the configuration.
  config_.registration = true;
  const http::Response answer = send(make_request("GET", "/api/v1/server"));
  EXPECT_NE(answer.body.find(R"("registration":true)"), std::string::npos) << answer.body;
}

TEST_F(Dispatch, HealthzFailsWithTheDatabase) {
  // This first request opens the state; without it state_ would be null in the close below.
  send(make_request("GET", "/healthz"));
  runtime_.block_on(close_pool(state_));
  const http::Response answer = send(make_request("GET", "/healthz"));
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"error":"服务内部错误，请查看服务日志"})");
}

}  // namespace
}  // namespace velnor::api
