/*
 * Routes an administration request to its handler through two tables. The fixed table is tried
 * first on the whole path; if it has no match, a path under the accounts prefix is split into an
 * account id and an action, and the action is looked up in the second table. Account handlers get
 * a copy of the context whose last field is the id. The offset parsing and the audit helper serve
 * the handlers rather than the dispatch.
 */
#include "api/admin/admin.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "api/accounts.h"
#include "api/admin/backups.h"
#include "api/admin/routes.h"
#include "api/api_error.h"
#include "api/audit.h"

namespace velnor::api::admin {

namespace asio = boost::asio;

namespace {

// The trailing slash keeps the bare "/admin/api/users" out of the account rule, so an unsupported
// method there ends in 404, not in an id error.
constexpr std::string_view kAccountPrefix = "/admin/api/users/";

constexpr Route kRoutes[] = {
    {"POST", "/admin/api/tls", false, tls_import_route},
    {"POST", "/admin/api/users", false, create_user_route},
    {"POST", "/admin/api/tls/self-signed", false, tls_self_signed_route},
    {"POST", "/admin/api/service/restart", false, restart_route},
    {"GET", "/admin/api/users", false, list_users_route},
    {"GET", "/admin/api/status", false, status_route},
    {"GET", "/admin/api/events", false, events_route},
    {"GET", "/admin/api/backups", false, list_backups_route},
    {"POST", "/admin/api/backups", false, start_backup_route},
    {"PUT", "/admin/api/settings", false, settings_route},
};

constexpr Route kAccountRoutes[] = {
    {"GET", "devices", false, devices_route},
    {"POST", "reset-vault", false, reset_vault_route},
    {"POST", "revoke", false, revoke_route},
    {"PATCH", "", false, update_user_route},
    {"DELETE", "", false, delete_user_route},
};

[[noreturn]] void no_route() { throw ApiError(404, "管理接口不存在"); }

}  // namespace

std::span<const Route> admin_routes() { return kRoutes; }
std::span<const Route> account_routes() { return kAccountRoutes; }

std::optional<std::int64_t> parse_offset(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  bool negative = false;
  // std::from_chars accepts a minus but not a plus, so the sign is taken off here and only a minus
  // is put back. A lone "+" or "-" leaves no digits and gives nothing.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Negative values are read with their sign so that the most negative one fits.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (error != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

std::int64_t page_offset(const std::map<std::string, std::string>& query) {
  const auto found = query.find("offset");
  std::optional<std::string_view> text;
  if (found != query.end()) text = found->second;
  // "250" gives 250, "-3" gives 0 and "5000000" gives 1000000. A number too large for 64 bits
  // fails to parse, so it gives 0 and not the maximum.
  const std::int64_t offset = parse_offset(text).value_or(0);
  return std::clamp<std::int64_t>(offset, 0, kMaxOffset);
}

asio::awaitable<http::Response> handle_admin(RequestContext& context) {
  const std::string_view method = context.view.method;
  const std::string_view path = context.view.path;
  if (const auto match = find_route(kRoutes, method, path)) {
    co_return co_await match->route.handler(context);
  }
  if (!path.starts_with(kAccountPrefix)) no_route();

  std::string_view rest = path.substr(kAccountPrefix.size());
  const std::size_t slash = rest.find('/');
  // For "<id>/revoke/x" the id ends at the first slash and the action is "revoke". With no slash,
  // substr takes the whole rest as the id and the action stays empty, which selects PATCH or
  // DELETE on the account itself.
  const std::string_view id = rest.substr(0, slash);
  if (!parse_uuid(id)) throw ApiError::bad_request("账号 ID 错误");
  std::string_view action;
  if (slash != std::string_view::npos) {
    action = rest.substr(slash + 1);
    action = action.substr(0, action.find('/'));
  }
  const auto match = find_route(kAccountRoutes, method, action);
  if (!match) no_route();
  // The id as written: another form of a stored id names no account.
  RequestContext account{context.state, context.caller, context.view, context.request, id};
  // Awaiting here, rather than returning the handler's awaitable, keeps the local context alive in
  // this coroutine's frame until the handler has finished.
  co_return co_await match->route.handler(account);
}

// The ids come from the caller's session, so the event is filed under the administrator who acted;
// an account acted upon can be named only in the detail.
asio::awaitable<void> write_admin_event(RequestContext& context, std::string action,
                                        std::int64_t status, std::string detail) {
  std::string user_id = context.caller.user.id;
  std::string device_id = context.caller.session.device_id;
  co_await write_audit_event(*context.state, std::move(user_id), std::move(device_id),
                             std::move(action), "", status, 0, 0, std::move(detail));
}

}  // namespace velnor::api::admin
