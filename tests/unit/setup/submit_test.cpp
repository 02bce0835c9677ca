// The submission handler: origin, host and token checks, the lock, and the outcomes of an
// initialisation, on both engines.
#include "setup/submit.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "support/test_db.h"

namespace velnor::setup {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using test::DbTest;

// 43 characters ending in 'G'; the token cases below depend on both facts.
const std::string kToken = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";

// Every log line of this process.
std::vector<std::string>& log_lines() {
  // The statics are set up once, in this order, so the list and its mutex exist before the sink
  // that uses them is installed. The sink may be called from any logging thread, hence the lock.
  // Lines from earlier tests remain in the list.
  static std::mutex mutex;
  static std::vector<std::string> lines;
  static const bool installed = common::log::install(
      *common::log::Filter::parse(common::log::DEFAULT_LOG_FILTER), [](std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
      });
  (void)installed;
  return lines;
}

// Calls the submission handler directly, without a server, against a database of its own for each
// engine. state_ carries the data directory, the expected token, the lock that serialises
// submissions and the notification that marks success.
class Submission : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // The base class may leave db_ empty, and the lines below would then dereference null.
    if (!db_) return;  // skipped, or failed without a test server
    // Called for its side effect: the sink must be in place before the handler logs anything.
    log_lines();
    state_ = {db_->data_dir(), kToken, std::make_shared<common::Mutex>(),
              std::make_shared<common::Notification>()};
  }

  // A complete, valid submission; tests change one part of it to provoke a given outcome.
  Input input(std::string token = kToken) const {
    return {std::move(token), db_->config(), "admin", "password1"};
  }

  http::Headers good_headers() const { return {{"host", "127.0.0.1:8788"}}; }

  http::Response submit(const http::Headers& headers, Input in) {
    return run(handle_setup_submit(state_, headers, std::move(in)));
  }

  bool logged(const std::string& text) const {
    for (const auto& line : log_lines()) {
      // The log writes one JSON object per line. Level, target and message must match as well as
      // the error text, so an unrelated line with the same cause does not count.
      const auto event = nlohmann::json::parse(line);
      if (event["fields"]["message"] == "setup failed" && event["level"] == "ERROR" &&
          event["target"] == "velnor_sync_server::setup" && event["fields"]["error"] == text) {
        return true;
      }
    }
    return false;
  }

  SetupState state_;
};

TEST_P(Submission, RefusesForeignPagesHostsAndTokensWithoutInitialising) {
  const struct {
    const char* name;
    http::Headers headers;
    std::string token;
    int status;
    const char* error;
  } cases[] = {
      {"localhost origin", {{"origin", "http://localhost:8788"}, {"host", "127.0.0.1:8788"}},
       kToken, 403, "请从本机配置入口操作"},
      {"origin with slash", {{"origin", "http://127.0.0.1:8788/"}, {"host", "127.0.0.1:8788"}},
       kToken, 403, "请从本机配置入口操作"},
      {"null origin", {{"origin", "null"}, {"host", "127.0.0.1:8788"}}, kToken, 403,
       "请从本机配置入口操作"},
      {"empty origin", {{"origin", ""}, {"host", "127.0.0.1:8788"}}, kToken, 403,
       "请从本机配置入口操作"},
      {"origin before token", {{"origin", "http://evil"}, {"host", "127.0.0.1:8788"}}, "x", 403,
       "请从本机配置入口操作"},
      {"no host", {}, kToken, 403, "请从本机配置入口操作"},
      {"localhost host", {{"host", "localhost:8788"}}, kToken, 403, "请从本机配置入口操作"},
      {"token one byte short", {{"host", "127.0.0.1:8788"}}, kToken.substr(1), 401,
       "初始化口令不正确"},
      {"token with line end", {{"host", "127.0.0.1:8788"}}, kToken + "\n", 401,
       "初始化口令不正确"},
      {"token one byte off", {{"host", "127.0.0.1:8788"}}, kToken.substr(0, 42) + "H", 401,
       "初始化口令不正确"},
  };
  for (const auto& c : cases) {
    const http::Response r = submit(c.headers, input(c.token));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"error", c.error}})) << c.name;
  }
  // The data directory does not even exist, so the refusals came before any work on disk.
  EXPECT_FALSE(fs::exists(db_->data_dir()));
  EXPECT_FALSE(state_.done->notified());
}

TEST_P(Submission, AcceptsACommandLineClientAndAnswersTheTrimmedUrl) {
  // No origin header is sent, as with a command-line client, and that is accepted. The slash at
  // the end of the public URL is missing from the answer.
  Input in = input();
  in.config.public_url = "http://127.0.0.1:8787/";
  const http::Response r = submit(good_headers(), in);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"ok":true,"url":"http://127.0.0.1:8787"})");
  EXPECT_TRUE(state_.done->notified());
  EXPECT_TRUE(fs::exists(db_->data_dir() / "config.json"));

  // Configured now: a wrong token still gets 401, the right one 409.
  EXPECT_EQ(submit(good_headers(), input("x")).status, 401);
  const http::Response again =
      submit({{"origin", "http://127.0.0.1:8788"}, {"host", "127.0.0.1:8788"}}, input());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"已经初始化"})");
}

TEST_P(Submission, ASecondSubmissionAtTheSameTimeFindsTheInstanceConfigured) {
  // The closures must outlive their coroutines, because captures live in the closure object and
  // not in the coroutine. They do, since run() returns after both have finished.
  auto one = [this]() -> asio::awaitable<http::Response> {
    co_return co_await handle_setup_submit(state_, good_headers(), input());
  };
  auto both = [&]() -> asio::awaitable<std::pair<int, int>> {
    auto ex = co_await asio::this_coro::executor;
    // The && operator starts both submissions and waits for both answers.
    auto [a, b] = co_await (asio::co_spawn(ex, one(), asio::use_awaitable) &&
                            asio::co_spawn(ex, one(), asio::use_awaitable));
    co_return std::pair{a.status, b.status};
  };
  const auto [a, b] = run(both());
  // Either submission may win the lock, so the test compares the lower and higher status. The
  // loser finds the configuration written and gets 409.
  EXPECT_EQ(std::min(a, b), 200);
  EXPECT_EQ(std::max(a, b), 409);
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM vn_users"), "1");
}

TEST_P(Submission, LogsTheCauseOfAFailureAndAnswersTheFixedMessage) {
  Input in = input();
  // Zero hours lies outside the permitted range. The client sees a general message, while the
  // precise cause goes to the log.
  in.config.backup_hours = 0;
  const http::Response r = submit(good_headers(), in);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"初始化失败，请检查数据库连接、管理员信息及服务日志"})");
  EXPECT_TRUE(logged("备份、记录保留或配额超出允许范围"));
  EXPECT_FALSE(state_.done->notified());

  // The form can be corrected and sent again.
  EXPECT_EQ(submit(good_headers(), input()).status, 200);
}

TEST_P(Submission, ADatabaseWithAccountsIsRefusedAndOnlyTheLogSaysWhy) {
  ASSERT_EQ(submit(good_headers(), input()).status, 200);
  // Without the configuration file the instance no longer counts as set up, so the handler gets
  // past the 409 check and fails on the account left by the first submission.
  fs::remove(db_->data_dir() / "config.json");
  const http::Response r = submit(good_headers(), input());
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(logged("数据库已有账号，不能重复初始化；已有实例请保留配置后启动"));
  EXPECT_FALSE(fs::exists(db_->data_dir() / "config.json"));
}

INSTANTIATE_TEST_SUITE_P(Engines, Submission, VELNOR_BOTH_ENGINES);

// Length matters as well as content: a prefix and a trailing space both fail. Two empty strings
// count as equal.
TEST(SetupToken, MatchesOnlyTheSameBytes) {
  EXPECT_TRUE(token_matches("abc", "abc"));
  EXPECT_FALSE(token_matches("abc", "abd"));
  EXPECT_FALSE(token_matches("abc", "ab"));
  EXPECT_FALSE(token_matches("abc", "abc "));
  EXPECT_TRUE(token_matches("", ""));
}

}  // namespace
}  // namespace velnor::setup
