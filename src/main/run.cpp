#include "main/run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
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

#include "api/admin/admin.h"
#include "api/app_state.h"
#include "api/router.h"
#include "backup/jobs.h"
#include "backup/maintenance.h"
#include "backup/snapshot.h"
#include "common/error.h"
#include "common/log.h"
#include "common/runtime.h"
#include "config/files.h"
#include "config/socket_address.h"
#include "db/schema.h"
#include "http/address.h"
#include "http/server.h"
#include "http/tls.h"
#include "platform/descriptors.h"
#include "platform/file.h"
#include "platform/process.h"
#include "setup/initialize.h"
#include "setup/server.h"

namespace velnor::main {

namespace asio = boost::asio;
namespace log = common::log;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Connections still open this long after the shutdown signal are cut (TLS only).
constexpr std::chrono::seconds kTlsDrainLimit{20};

// Tests shorten limits they cannot wait for: the time a client has to send a request head,
// the request time limit (to cut requests that wait on the database), and how long an answer
// may make no progress.
constexpr const char* kHeadTimeoutVariable = "VELNOR_TEST_HEAD_TIMEOUT_MS";
constexpr const char* kRequestLimitVariable = "VELNOR_TEST_REQUEST_LIMIT_MS";
constexpr const char* kWriteLimitVariable = "VELNOR_TEST_WRITE_LIMIT_MS";

// The whole number of milliseconds in the environment variable `name`, else `fallback`.
std::chrono::steady_clock::duration test_limit(const char* name,
                                               std::chrono::steady_clock::duration fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  unsigned ms = 0;
  const std::string_view text(value);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms == 0) return fallback;
  return std::chrono::milliseconds(ms);
}

http::ConnectionLimits connection_limits() {
  const http::ConnectionLimits defaults;
  return {.head = test_limit(kHeadTimeoutVariable, defaults.head),
          .write = test_limit(kWriteLimitVariable, defaults.write)};
}

// A failed sync of the serving database's log or file: the kernel reports a write-back error
// once, so nothing written since the last good sync can be relied on. The process ends at
// once, answering nothing more and without the orderly close, whose copy of the log could write
// what the disk never got into the database; the next start recovers from what the disk holds.
// It ends by SIGABRT: the service unit's Restart=on-abnormal restarts after a signal, not after
// an exit status (an exit 1 is a start that failed, left to the operator). The pool has logged
// the failure; the line is written out first.
[[noreturn]] void end_at_sync_failure() {
  log::flush();
  platform::abort_process();
}

// The pool that serves requests: on SQLite the log is copied back by a connection of the
// pool's own, never by the one every request goes through, and commits ready together share
// one sync of the log, which runs while the next request's work goes on. A process that ended
// at a failed sync left pages in the system's cache that the disk may not have: they go before
// the first open.
asio::awaitable<db::DbPool> open_pool(const std::filesystem::path& data_dir,
                                      const config::Config& config) {
  std::optional<db::DbPool> pool;
  std::exception_ptr failure;
  try {
    co_await common::run_blocking([&] { db::drop_cached_database(data_dir, config); });
    pool = co_await db::open_database(data_dir, config);
    pool->on_sync_failure(end_at_sync_failure);
    co_await pool->copy_log_apart();
    pool->sync_log_apart();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (pool) co_await pool->close();
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      common::rethrow_with_context("打开服务数据库失败");
    }
  }
  co_return std::move(*pool);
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
                                           common::ShutdownSignal shutdown,
                                           std::optional<http::Server::Duration> drain_limit) {
  const auto executor = co_await asio::this_coro::executor;
  // Armed before the port opens: an interrupt that comes once clients can connect must drain
  // the server, not end the process by default.
  shutdown.arm(executor);
  http::Server server(executor, std::move(router), std::move(tls), connection_limits(),
                      std::move(workers));
  server.bind(listen);
  co_await server.serve_until(shutdown.wait(), drain_limit);
}

// The wizard's outcome as a value: `||` ends at the first branch that succeeds, so a failing
// wizard must not throw into the race, or it would wait for the signal instead.
struct WizardOutcome {
  std::optional<config::Config> config;
  std::exception_ptr failure;
};

asio::awaitable<WizardOutcome> wizard_outcome(std::filesystem::path data_dir) {
  WizardOutcome outcome;
  try {
    outcome.config = co_await setup::setup_wizard(std::move(data_dir));
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  co_return outcome;
}

// The race itself, on a strand: the wizard runs on `executor` and is abandoned (cancelled, which
// stops its server) when the signal comes first.
asio::awaitable<std::optional<config::Config>> race_wizard(asio::any_io_executor executor,
                                                           std::filesystem::path data_dir,
                                                           common::ShutdownSignal shutdown) {
  shutdown.arm(executor);  // an interrupt must end the wizard from its first moment on
  auto wizard = asio::co_spawn(executor, wizard_outcome(std::move(data_dir)), asio::use_awaitable);
  auto first = co_await (std::move(wizard) || shutdown.wait());
  if (first.index() == 1) co_return std::nullopt;
  WizardOutcome outcome = std::get<0>(std::move(first));
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  co_return std::move(outcome.config);
}

// The configuration from the setup wizard, or nothing when the shutdown signal came first. The
// signal stays armed afterwards: an interrupt during the start that follows is remembered.
asio::awaitable<std::optional<config::Config>> wait_setup_or_shutdown(
    std::filesystem::path data_dir, common::ShutdownSignal shutdown) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(executor),
                                    race_wizard(executor, std::move(data_dir), std::move(shutdown)),
                                    asio::use_awaitable);
}

// config.json, or the wizard's when there is none.
asio::awaitable<std::optional<config::Config>> obtain_config(const std::filesystem::path& data_dir,
                                                             common::ShutdownSignal shutdown) {
  if (setup::config_exists(data_dir)) co_return config::load_config(data_dir);
  co_return co_await wait_setup_or_shutdown(data_dir, std::move(shutdown));
}

}  // namespace

asio::awaitable<void> run_server(std::filesystem::path data_dir,
                                 common::ShutdownSignal shutdown,
                                 std::vector<asio::any_io_executor> workers) {
  // One descriptor per connection: the common soft limit of 1024 is far below what the
  // system allows.
  platform::raise_descriptor_limit();
  co_await setup::resume_pending_init(data_dir);
  const std::optional<config::Config> obtained = co_await obtain_config(data_dir, shutdown);
  if (!obtained) co_return;  // stopped while the setup wizard waited
  const config::Config& config = *obtained;
  config::write_status(config, data_dir);
  db::DbPool pool = co_await open_pool(data_dir, config);
  // Page copies of backups that a crash or a kill ended take the database's size each.
  backup::remove_stale_snapshots(data_dir);
  const auto state = api::AppState::create(pool, config, data_dir);
  auto maintenance = backup::MaintenanceTask::spawn(state, co_await asio::this_coro::executor);
  http::Handler router =
      api::build_router(state, api::admin::handle_admin,
                        test_limit(kRequestLimitVariable, api::kRequestTimeLimit));
  const tcp::endpoint listen = config::parse_socket_address(config.listen);
  log_service_started(listen, config.database);

  // However serving ends (a failed bind too), the maintenance task stops and the pool closes
  // before the runtime goes: a statement still running would otherwise complete into a dead
  // executor.
  std::exception_ptr failure;
  try {
    if (config.tls_cert.empty()) {
      co_await serve_until_shutdown(std::move(router), nullptr, std::move(workers), listen,
                                    std::move(shutdown), std::nullopt);
    } else {
      auto tls = co_await load_tls(config);
      co_await serve_until_shutdown(std::move(router), std::move(tls), std::move(workers), listen,
                                    std::move(shutdown), kTlsDrainLimit);
    }
  } catch (...) {
    failure = std::current_exception();
  }

  // Let a running backup finish, then close the database.
  maintenance.abort();
  co_await maintenance.ended();
  {
    const auto backup = co_await backup::wait_for_backup_jobs(*state);
    co_await pool.close();
  }
  if (failure) std::rethrow_exception(failure);
}

common::ShutdownSignal wait_ctrl_c() {
  auto arm = [](const asio::any_io_executor& executor,
                common::ShutdownSignal::Fire fire) -> std::shared_ptr<void> {
    auto signals = std::make_shared<asio::signal_set>(executor);
    boost::system::error_code ec;
    signals->add(SIGINT, ec);
    if (ec) {
      fire();
      return nullptr;
    }
    std::weak_ptr<asio::signal_set> weak = signals;
    signals->async_wait([weak, fire](const boost::system::error_code& ec, int) {
      if (ec) return;  // the signal was released
      // From the first interrupt on, SIGINT ends the process again (a second Ctrl-C while
      // draining); restored before the drain begins, so no second one falls in between.
      boost::system::error_code ignored;
      if (auto alive = weak.lock()) alive->clear(ignored);
      fire();
    });
    return signals;
  };
  return common::ShutdownSignal(std::move(arm));
}

}  // namespace velnor::main
