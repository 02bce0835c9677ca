// Test support for the client routes and the bundle store: a served database on either engine
// (a fresh SQLite file or a PostgreSQL schema), accounts with a device session each, requests
// run through the catch-all handler's rendering and time limit, and the audit rows written.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_db.h"
#include "api/app_state.h"
#include "api/request_view.h"
#include "http/request.h"
#include "http/response.h"

namespace velnor::api::test {

namespace asio = boost::asio;

// A request without its view: what the test hands to a route.
struct Call {
  std::string method;
  std::string path;
  http::Headers headers;
  std::string body;
};

// A bundle body for `ciphertext` with a matching digest.
nlohmann::json bundle_body(const std::string& ciphertext, int format_version = 1);
// A key envelope body that passes its checks.
nlohmann::json envelope_body();

// The password of every account made by StoreTest.
inline constexpr const char* kPassword = "correct horse battery";

class StoreTest : public velnor::test::DbTest {
 protected:
  using DbTest::DbTest;
  void SetUp() override;
  void TearDown() override;

  // A new active account "u<n>" with password kPassword, one session on a new device; with
  // `with_key` a key envelope of generation 1.
  Caller add_account(bool with_key = true);
  // Another session of the same account (another device, `client_kind` given).
  db::Session add_session(const Caller& caller, const std::string& client_kind = "client");

  // Runs `call` for `caller` through the catch-all handler (errors rendered, time limit
  // `limit`): the bundle handler for "/api/v1/sync/bundles/..." paths, else the client routes
  // (404 "接口不存在" when none matches).
  http::Response send(const Caller& caller, Call call,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The same for a request built by the test, started on a strand of its own, so that several
  // run at once.
  std::future<http::Response> start(const Caller& caller, http::Request request,
                                    std::chrono::milliseconds limit = std::chrono::seconds(60));

  // The account row as stored now.
  db::User stored_user(const std::string& id);
  // Audit rows of `action` for the account, in no particular order.
  std::vector<db::Event> events(const std::string& user_id, const std::string& action);
  std::int64_t session_count(const std::string& user_id);

  void set_quota_mb(std::int64_t quota_mb);

  std::shared_ptr<AppState> state_;
  int accounts_ = 0;
};

// The body of `response` parsed as JSON.
nlohmann::json json_of(const http::Response& response);

}  // namespace velnor::api::test
