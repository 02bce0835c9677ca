#include "main/run.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "api/app_state.h"
#include "api/router.h"
#include "common/error.h"
#include "common/log.h"
#include "common/runtime.h"
#include "config/files.h"
#include "config/socket_address.h"
#include "db/schema.h"
#include "http/address.h"
#include "http/server.h"
#include "http/tls.h"
#include "platform/file.h"

namespace velnor::main {

namespace asio = boost::asio;
namespace log = common::log;
using asio::ip::tcp;

namespace {

// Connections still open this long after the shutdown signal are cut (TLS only).
constexpr std::chrono::seconds kTlsDrainLimit{20};

// Tests shorten the time a client has to send a request head, which they cannot wait for.
constexpr const char* kHeadTimeoutVariable = "VELNOR_TEST_HEAD_TIMEOUT_MS";

http::Server::Duration head_timeout() {
  const char* value = std::getenv(kHeadTimeoutVariable);
  if (value == nullptr) return http::kDefaultHeadTimeout;
  unsigned ms = 0;
  const std::string_view text(value);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms == 0) {
    return http::kDefaultHeadTimeout;
  }
  return std::chrono::milliseconds(ms);
}

asio::awaitable<db::DbPool> open_pool(const std::filesystem::path& data_dir,
                                      const config::Config& config) {
  try {
    co_return co_await db::open_database(data_dir, config);
  } catch (...) {
    common::rethrow_with_context("打开服务数据库失败");
  }
}

void log_service_started(const tcp::endpoint& listen, const std::string& database) {
  log::info("velnor_sync_server", "service started",
            {{"listen", http::socket_address_text(listen)}, {"database", database}});
}

// The certificate chain and key of the configuration, read on the blocking pool.
asio::awaitable<std::shared_ptr<asio::ssl::context>> load_tls(const config::Config& config) {
  auto read = [cert = std::filesystem::path(config.tls_cert),
               key = std::filesystem::path(config.tls_key)] {
    std::string cert_pem = platform::read_file(cert);
    std::string key_pem = platform::read_file(key);
    return std::make_pair(std::move(cert_pem), std::move(key_pem));
  };
  const auto [cert_pem, key_pem] = co_await common::run_blocking(std::move(read));
  co_return http::make_tls_context(cert_pem, key_pem);
}

// Binds `listen`, serves `router` on `workers` until `shutdown`, then drains within
// `drain_limit`.
asio::awaitable<void> serve_until_shutdown(http::Handler router,
                                           std::shared_ptr<asio::ssl::context> tls,
                                           std::vector<asio::any_io_executor> workers,
                                           const tcp::endpoint& listen,
                                           asio::awaitable<void> shutdown,
                                           std::optional<http::Server::Duration> drain_limit) {
  http::Server server(co_await asio::this_coro::executor, std::move(router), std::move(tls),
                      head_timeout(), std::move(workers));
  server.bind(listen);
  co_await server.serve_until(std::move(shutdown), drain_limit);
}

// The request time limit: the router's own, unless the environment variable
// VELNOR_REQUEST_LIMIT_MS holds a whole number of milliseconds (tests cut requests with it
// without waiting a minute).
std::chrono::steady_clock::duration request_limit() {
  const char* text = std::getenv("VELNOR_REQUEST_LIMIT_MS");
  if (text == nullptr) return api::kRequestTimeLimit;
  std::uint32_t ms = 0;
  const std::string_view value(text);
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (ec != std::errc() || end != value.data() + value.size() || ms == 0) return api::kRequestTimeLimit;
  return std::chrono::milliseconds(ms);
}

}  // namespace

asio::awaitable<void> run_server(std::filesystem::path data_dir,
                                 asio::awaitable<void> shutdown,
                                 std::vector<asio::any_io_executor> workers) {
  const config::Config config = config::load_config(data_dir);
  config::write_status(config, data_dir);
  db::DbPool pool = co_await open_pool(data_dir, config);
  const auto state = api::AppState::create(pool, config, data_dir);
  // No administration routes are linked yet: their paths answer 404 "管理接口不存在".
  const api::AdminHandler admin;
  http::Handler router = api::build_router(state, admin, request_limit());
  const tcp::endpoint listen = config::parse_socket_address(config.listen);
  log_service_started(listen, config.database);

  if (config.tls_cert.empty()) {
    co_await serve_until_shutdown(std::move(router), nullptr, std::move(workers), listen,
                                  std::move(shutdown), std::nullopt);
  } else {
    auto tls = co_await load_tls(config);
    co_await serve_until_shutdown(std::move(router), std::move(tls), std::move(workers), listen,
                                  std::move(shutdown), kTlsDrainLimit);
  }

  // Serving ended cleanly: let a running backup finish, then close the database.
  const auto backup = co_await state->backup_lock.lock();
  co_await pool.close();
}

asio::awaitable<void> wait_ctrl_c() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) co_return;
  co_await signals.async_wait(asio::use_awaitable);
  // From the first interrupt on, SIGINT ends the process again (a second Ctrl-C while draining).
  signals.clear(ec);
}

}  // namespace velnor::main
