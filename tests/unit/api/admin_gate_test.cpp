// The administration paths through the dispatcher: the gate stays in the api library, and the
// routes behind it are reached only through the injected handler.
#include <gtest/gtest.h>

#include "api/dispatch.h"
#include "api/router.h"
#include "security/digest.h"
#include "security/random.h"
#include "store_fixture.h"
#include "support.h"

namespace velnor::api::test {
namespace {

class AdminGateTest : public StoreTest {
 protected:
  // A session with a known token for the account, whose role becomes `role`.
  std::string token_for(const Caller& caller, const std::string& role) {
    const std::string token = security::new_random_token();
    db_->exec("UPDATE vn_users SET role='" + role + "' WHERE id='" + caller.user.id + "'");
    db_->exec("UPDATE vn_sessions SET token_hash='" + security::sha256_hex(token) +
              "' WHERE id='" + caller.session.id + "'");
    return token;
  }

  http::Response send_admin(const std::string& token, std::string method, std::string path,
                            bool marker, AdminHandler admin) {
    http::Headers headers;
    headers.append("authorization", "Bearer " + token);
    if (marker) headers.append("x-velnor-admin", "1");
    http::Request request = make_request(std::move(method), std::move(path), std::move(headers));
    return run(request_middleware(state_, request, make_dispatcher(std::move(admin))));
  }
};

// Records what reached it and answers 204.
struct Recorder {
  std::vector<std::string> seen;
  AdminHandler handler() {
    return [this](RequestContext& ctx) -> asio::awaitable<http::Response> {
      seen.push_back(ctx.view.method + " " + ctx.view.path + " " + ctx.caller.user.id);
      http::Response response;
      response.status = 204;
      co_return response;
    };
  }
};

TEST_P(AdminGateTest, GateFirstThenTheInjectedHandler) {
  const Caller admin = add_account();
  const Caller user = add_account();
  const std::string admin_token = token_for(admin, "admin");
  const std::string user_token = token_for(user, "user");
  struct Case {
    const std::string* token;
    const char* method;
    bool marker;
    int status;
    const char* error;  // nullptr: reached the handler
  };
  const Case cases[] = {
      {&user_token, "GET", true, 403, "需要管理员权限"},
      {&admin_token, "POST", false, 403, "管理请求缺少同源校验标记"},
      {&admin_token, "GET", false, 204, nullptr},
      {&admin_token, "DELETE", true, 204, nullptr},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    const http::Response r =
        send_admin(*c.token, c.method, "/admin/api/users/x", c.marker, recorder.handler());
    EXPECT_EQ(r.status, c.status) << c.method;
    if (c.error) {
      EXPECT_EQ(json_of(r), (nlohmann::json{{"error", c.error}})) << c.method;
      EXPECT_TRUE(recorder.seen.empty()) << c.method;
    } else {
      EXPECT_EQ(recorder.seen,
                std::vector<std::string>{std::string(c.method) + " /admin/api/users/x " +
                                         admin.user.id});
    }
  }
}

TEST_P(AdminGateTest, WithoutAHandlerAdministrationPathsAre404) {
  const Caller admin = add_account();
  const std::string token = token_for(admin, "admin");
  const http::Response r = send_admin(token, "GET", "/admin/api/status", false, nullptr);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json_of(r), (nlohmann::json{{"error", "管理接口不存在"}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, AdminGateTest, VELNOR_BOTH_ENGINES);

}  // namespace
}  // namespace velnor::api::test
