// The audit writer on a real database: a write abandoned by the request's time limit is no
// failure of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/test_db.h"
#include "api/app_state.h"
#include "api/audit.h"
#include "api/router.h"
#include "db/schema.h"
#include "support.h"

namespace velnor::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<http::Response> failed_login_row(std::shared_ptr<AppState> state, std::string,
                                                 http::Request&) {
  std::string action(audit::kLogin);
  std::string detail(audit::kLoginFailedDetail);
  co_await write_audit_event(*state, "", "", std::move(action), "", 401, 0, 0,
                             std::move(detail));
  co_return http::Response{};
}

class AuditWriterStore : public velnor::test::DbTest {};

TEST_P(AuditWriterStore, AWriteCutByTheTimeLimitLogsNoFailure) {
  test::capture_logs();
  test::take_log_lines();
  auto state = AppState::create(run(db::open_database(db_->data_dir(), db_->config())),
                                db_->config(), db_->data_dir());
  // The pool's one SQLite connection is taken, so the audit write waits for it.
  std::optional<db::Transaction> held(run(state->pool.begin()));
  http::Request request = test::make_request("POST", "/api/v1/auth/login");
  const http::Response r =
      test::run(request_middleware(state, request, failed_login_row, 100ms));
  held.reset();
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, R"({"error":"请求超时，请重试"})");
  const auto lines = test::take_log_lines();
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  ASSERT_EQ(lines.size(), 1u) << all;
  EXPECT_EQ(nlohmann::json::parse(lines[0])["fields"]["message"], "http");
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM vn_events"), "0");
  run(state->pool.close());
}

INSTANTIATE_TEST_SUITE_P(SingleConnection, AuditWriterStore,
                         ::testing::Values(velnor::test::Engine::sqlite),
                         velnor::test::engine_label);

}  // namespace
}  // namespace velnor::api
