// GET /admin/api/status: counts, uptime, the running configuration without its secrets, the
// backup status and the administrator's own account view.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "api/accounts.h"
#include "api/admin/admin.h"
#include "api/admin/routes.h"
#include "api/request_helpers.h"
#include "common/version.h"

namespace velnor::api::admin {

namespace asio = boost::asio;

asio::awaitable<http::Response> status_route(RequestContext& context) {
  AppState& state = *context.state;
  // The queries run before any lock is taken, each on its own.
  const db::Row users = co_await state.pool.fetch_one("SELECT COUNT(*) FROM vn_users");
  const db::Row bundles = co_await state.pool.fetch_one("SELECT COUNT(*) FROM vn_bundles");
  const db::Row bytes = co_await state.pool.fetch_one(std::string(kAllStorageUsedSql));
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                       state.started);

  // Lock order: the configuration, then the backup status inside it.
  auto config = co_await state.config.read();
  nlohmann::json shown = config->to_json();
  shown.erase("database_url");
  shown.erase("tls_cert");
  shown.erase("tls_key");
  shown["tls_configured"] = !config->tls_cert.empty() && !config->tls_key.empty();
  nlohmann::json answer = {{"version", common::kVersion},
                           {"users", users.get_i64(0)},
                           {"bundles", bundles.get_i64(0)},
                           {"bytes", bytes.get_i64(0)},
                           {"uptime_seconds", std::max<std::int64_t>(uptime.count(), 0)},
                           {"config", std::move(shown)}};
  {
    auto backup = co_await state.backup_status.read();
    answer["backup"] = *backup;
  }
  answer["user"] = account_json(context.caller.user);
  co_return json_response(answer);
}

}  // namespace velnor::api::admin
