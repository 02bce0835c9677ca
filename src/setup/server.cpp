/*
 * Runs a temporary HTTP server until one submission succeeds, then hands back the configuration
 * loaded from disk. The wizard stores the token file, binds the port and waits; the router answers
 * a request with a fixed page or passes it to the submission handler, whose success notifies done.
 * That notification ends the serving and lets the wizard remove the token file. Requests share one
 * lock and one notification through the pointers in SetupState.
 */
#include "setup/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <system_error>

#include "api/console_files.h"
#include "common/log.h"
#include "config/files.h"
#include "security/random.h"
#include "setup/setup_files.h"

namespace velnor::setup {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = common::log;

namespace {

constexpr unsigned short kSetupPort = 8788;

http::Response empty(std::uint16_t status) {
  http::Response response;
  response.status = status;
  return response;
}

http::Response not_allowed(std::string allow) {
  http::Response response = empty(405);
  response.headers.insert("allow", std::move(allow));
  return response;
}

http::Response fixed_text(std::string_view body, std::string_view content_type) {
  http::Response response;
  response.headers.insert("content-type", std::string(content_type));
  response.parts.push_back(http::BodyPart::fixed(body));
  return response;
}

// state is a copy held in the coroutine frame, so it stays valid while a submission is suspended;
// request is a reference and must outlive the coroutine.
asio::awaitable<http::Response> route(SetupState state, http::Request& request) {
  const std::string_view path = request.path();
  const std::string& method = request.method();
  const bool get = method == "GET" || method == "HEAD";  // the server drops a HEAD's body
  if (path == "/" || path == "/setup.js" || path == "/app.css") {
    if (!get) co_return not_allowed("GET,HEAD");
    if (path == "/") co_return fixed_text(kSetupPage, "text/html; charset=utf-8");
    if (path == "/setup.js") co_return fixed_text(kSetupScript, "text/javascript; charset=utf-8");
    co_return fixed_text(api::kConsoleStylesheet, "text/css; charset=utf-8");
  }
  if (path == "/setup") {
    if (method != "POST") co_return not_allowed("POST");
    co_return co_await call_setup_submit(std::move(state), request);
  }
  co_return empty(404);
}

// Serves until `done`. The server runs as a task of its own: when this coroutine is cancelled
// (the wizard abandoned), it shuts the server down at once, cutting open connections, and waits
// for it to stop before passing the cancellation on, so that no connection outlives the server.
asio::awaitable<void> serve_until_done(http::Server& server, common::Notification& done) {
  // The completion handler holds its own references to both objects, so they live as long as it
  // does.
  auto stopped = std::make_shared<common::Notification>();
  auto failure = std::make_shared<std::exception_ptr>();
  // The failure is stored before the notification, so the woken waiter reads its final value.
  auto record = [stopped, failure](std::exception_ptr e) {
    *failure = e;
    stopped->notify();
  };
  asio::co_spawn(co_await asio::this_coro::executor, server.serve_until(done.wait(), std::nullopt),
                 std::move(record));
  bool abandoned = false;
  try {
    co_await stopped->wait();
  } catch (const boost::system::system_error&) {
    // co_await is not allowed inside a catch block, so this flag carries the shutdown outside it.
    abandoned = true;
  }
  if (abandoned) {
    server.shutdown(std::chrono::seconds(0));
    // Without the reset the cancellation would still be in force, and the next co_await would
    // throw instead of waiting for the server to stop.
    co_await asio::this_coro::reset_cancellation_state();
    co_await stopped->wait();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (*failure) std::rethrow_exception(*failure);
}

}  // namespace

http::Handler setup_router(SetupState state) {
  // Each request gets its own copy of state; the copies still point to the same lock and
  // notification.
  return [state = std::move(state)](http::Request& request) { return route(state, request); };
}

asio::awaitable<config::Config> setup_wizard(fs::path data_dir) {
  config::ensure_private_dir(data_dir);
  const fs::path token_path = data_dir / kSetupTokenFileName;
  std::string token = security::new_random_token();
  config::atomic_write(token_path, token);

  SetupState state{data_dir, std::move(token), std::make_shared<common::Mutex>(),
                   std::make_shared<common::Notification>()};
  // Taken before state is moved into the router, which leaves its pointers null.
  const auto done = state.done;
  http::Server server(co_await asio::this_coro::executor, setup_router(std::move(state)));
  server.bind({asio::ip::address_v4::loopback(), kSetupPort});
  log::info("velnor_sync_server::setup",
            "初次配置：http://127.0.0.1:8788，口令位于数据目录 setup-token.txt");

  co_await serve_until_done(server, *done);

  std::error_code ignored;
  fs::remove(token_path, ignored);
  co_return config::load_config(data_dir);
}

}  // namespace velnor::setup
