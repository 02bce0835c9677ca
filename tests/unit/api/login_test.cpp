// The password entry points' refusals that come before any database work: the rate limit and
// the hashing permit before the body is read, the registration switch after it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "api/app_state.h"
#include "api/request_view.h"
#include "api/dispatch.h"
#include "api/router.h"
#include "api/login.h"
#include "common/runtime.h"
#include "support.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velnor::api {
namespace {

namespace asio = boost::asio;

// A body that records whether it was read.
class WatchedBody : public http::BodySource {
 public:
  // The flag is borrowed, not owned, so whoever makes the body must keep the bool alive until the
  // request is gone; here it is a member of the fixture.
  WatchedBody(std::string bytes, bool* read) : bytes_(std::move(bytes)), read_(read) {}
  asio::awaitable<http::BodyResult> read(std::size_t limit) override {
    *read_ = true;
    // A body of exactly `limit` bytes passes; one byte more is answered as too large.
    if (bytes_.size() > limit) co_return http::BodyResult{http::BodyError::too_large, {}};
    co_return http::BodyResult{std::nullopt, bytes_};
  }

 private:
  std::string bytes_;
  bool* read_;
};

// A body whose bytes never arrive.
class StalledBody : public http::BodySource {
 public:
  asio::awaitable<http::BodyResult> read(std::size_t) override {
    // The wait lasts an hour, so within a test this read ends by cancellation and the result below
    // it is not reached.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return http::BodyResult{http::BodyError::broken, {}};
  }
};

// GoogleTest builds a new fixture for each test, so token counts and hashing permits start fresh
// and no test spends another's attempts.
class PasswordEntry : public ::testing::Test {
 protected:
  // The status and message of the ApiError the entry point answers.
  std::pair<int, std::string> refusal(const std::string& path, const std::string& body) {
    // The request carries no peer endpoint. The client address is handed to the view below
    // instead, and being the same for each call, it makes the calls of one test count against one
    // rate limit bucket.
    http::Request request("POST", path, http::Headers{}, std::nullopt,
                          std::make_unique<WatchedBody>(body, &body_read_));
    const RequestView view = make_request_view(request, "192.0.2.7");
    const Caller no_caller;
    RequestContext ctx{state_, no_caller, view, request, {}};
    try {
      // Blocks until the coroutine ends, so the locals that `ctx` was built from outlive it, and
      // an exception thrown inside it surfaces here.
      runtime_.block_on(handle_password_entry(ctx));
    } catch (const ApiError& e) {
      return {e.status(), e.message()};
    }
    // ADD_FAILURE does not stop the test; the zero status and empty message returned next then
    // fail the caller's comparisons too.
    ADD_FAILURE() << "no refusal";
    return {};
  }

  common::Runtime runtime_{2};
  // No database: nothing here may reach it.
  std::shared_ptr<AppState> state_ = AppState::create(db::DbPool(), config::Config(), "/nowhere");
  bool body_read_ = false;
};

TEST_F(PasswordEntry, RateLimitRefusesBeforeTheBody) {
  // Twelve attempts empty a full bucket of 12 tokens. Each answers 403 because registration is
  // closed, which shows that a refused registration still costs a token. The loop has to finish
  // before ten seconds refill one.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(refusal("/api/v1/auth/register", "{}").first, 403);
  }
  // The twelve registrations did read their bodies, so the flag is cleared before the attempt that
  // must not. That attempt goes to the login path, which shows that both paths draw on the same
  // bucket.
  body_read_ = false;
  const auto [status, message] = refusal("/api/v1/auth/login", "{}");
  EXPECT_EQ(status, 429);
  EXPECT_EQ(message, "尝试过于频繁，请稍后重试");
  EXPECT_FALSE(body_read_);
}

TEST_F(PasswordEntry, BusyHashingRefusesBeforeTheBody) {
  // Holding the permits in a vector keeps them taken until the test ends; dropping one would let
  // the login through to its body.
  std::vector<common::Permit> held;
  while (auto permit = state_->hash_permits.try_acquire()) held.push_back(std::move(*permit));
  ASSERT_EQ(held.size(), 4u);
  const auto [status, message] = refusal("/admin/api/login", "{}");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(message, "登录服务忙，请稍后重试");
  EXPECT_FALSE(body_read_);
}

TEST_F(PasswordEntry, PermitIsGivenBackAfterTheAnswer) {
  refusal("/api/v1/auth/register", "{}");
  // The refusal leaves by an exception, so this checks that unwinding the handler returns its
  // permit.
  EXPECT_EQ(state_->hash_permits.available(), 4u);
}

TEST_F(PasswordEntry, ClosedRegistrationAnswersAfterTheBody) {
  const auto [status, message] =
      refusal("/api/v1/auth/register", R"({"name":"alice","password":"password1"})");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(message, "公开注册已关闭，请联系此服务器管理员");
  EXPECT_TRUE(body_read_);
  // Text that is not JSON gets 400 rather than 403, so parsing comes before the registration
  // switch.
  EXPECT_EQ(refusal("/api/v1/auth/register", "not json"),
            std::make_pair(400, std::string("JSON 格式错误")));
}

TEST_F(PasswordEntry, BodyLimitIs16384Bytes) {
  // The object is 7 bytes and the padding 16375, so two more spaces make 16384, which is accepted
  // and reaches the 403, and three make 16385, which is refused.
  const std::string padding(16384 - 9, ' ');
  EXPECT_EQ(refusal("/api/v1/auth/register", "{\"a\":1}" + padding + "  ").first, 403);
  EXPECT_EQ(refusal("/api/v1/auth/register", "{\"a\":1}" + padding + "   "),
            std::make_pair(413, std::string("请求超过大小限制")));
}

TEST_F(PasswordEntry, TimeLimitGivesThePermitBack) {
  // The state is a parameter, not a capture, so the coroutine frame owns it; the request is a
  // local of the same frame and lives across the await.
  auto call = [](std::shared_ptr<AppState> state) -> asio::awaitable<http::Response> {
    http::Request request("POST", "/api/v1/auth/login", http::Headers{}, std::nullopt,
                          std::make_unique<StalledBody>());
    co_return co_await request_middleware(std::move(state), request, make_dispatcher(),
                                          std::chrono::milliseconds(50));
  };
  const http::Response r = test::run(call(state_));
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, R"({"error":"请求超时，请重试"})");
  // The handler was cancelled while waiting for the body, after taking its permit, so four
  // available permits mean the abandoned coroutine released it.
  EXPECT_EQ(state_->hash_permits.available(), 4u);
}

}  // namespace
}  // namespace velnor::api
