/*
 * Puts both limits in front of the password work, then signs in or registers, with create_session
 * as the last step of either. Control enters at handle_password_entry, which picks the branch from
 * the request path; the login branch uses login_allowed to decide whether a matching password is
 * enough.
 */
#include "api/login.h"

#include "api/accounts.h"
#include "api/api_error.h"
#include "api/audit.h"
#include "api/rate_limit.h"
#include "api/request_helpers.h"
#include "common/error.h"
#include "security/password.h"
#include "security/unicode.h"
#include "security/validate.h"

namespace velnor::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kConsoleLoginPath = "/admin/api/login";
constexpr std::string_view kRegisterPath = "/api/v1/auth/register";

// One bound value is compared with both columns. The `email<>''` test keeps an empty identifier
// from matching accounts stored without an email.
asio::awaitable<std::optional<db::User>> find_account(AppState& state,
                                                      const std::string& identifier) {
  const std::optional<db::Row> row = co_await state.pool.fetch_optional(
      "SELECT * FROM vn_users WHERE name_key=$1 OR (email=$1 AND email<>'')", identifier);
  if (!row) co_return std::nullopt;
  co_return db::User::from_row(*row);
}

asio::awaitable<http::Response> login(AppState& state, const nlohmann::json& body,
                                      bool console) {
  const std::string identifier =
      security::to_lower(security::trim_white_space(get_json_str(body, "identifier")));
  const std::optional<db::User> account = co_await find_account(state, identifier);
  std::string password(get_json_str(body, "password"));
  check_input([&] { security::validate_password(password); });
  // With no account `stored` stays empty and stored_hash_or_dummy supplies the hash, so an unknown
  // identifier still waits for a verification instead of answering sooner than a wrong password.
  std::optional<std::string> stored;
  if (account) stored = account->pass;
  const bool matched = co_await security::verify_password(
      std::move(password), security::stored_hash_or_dummy(std::move(stored)));
  // Checked only after the verification, so an inactive account or a non-admin at the console ends
  // in the same 401 as a wrong password. login_allowed also guards the dereference of `account`.
  if (matched && login_allowed(account, console)) {
    co_return co_await create_session(state, *account, body, console);
  }
  co_await write_audit_event(state, "", "", std::string(audit::kLogin), "", 401, 0, 0,
                             std::string(audit::kLoginFailedDetail));
  throw ApiError::unauthorized();
}

asio::awaitable<http::Response> register_account(AppState& state, const nlohmann::json& body) {
  const bool open = read_config_field(state, &config::Config::registration);
  if (!open) throw ApiError(403, "公开注册已关闭，请联系此服务器管理员");
  // The role is fixed here, and the `false` below asks for a client session, not a console one.
  const db::User user = co_await create_user(state, body, "user");
  co_return co_await create_session(state, user, body, false);
}

}  // namespace

bool login_allowed(const std::optional<db::User>& account, bool console) {
  return account && account->status == "active" && (!console || account->role == "admin");
}

asio::awaitable<http::Response> handle_password_entry(RequestContext& ctx) {
  AppState& state = *ctx.state;
  const RequestView& view = ctx.view;
  if (!rate_limit(state.rate_limits, view.client)) {
    throw ApiError(429, "尝试过于频繁，请稍后重试");
  }
  // Tried after the rate limit, so a throttled client takes no permit, while a 503 has still cost
  // the client one attempt. The local keeps the permit through the awaits below.
  std::optional<common::Permit> permit = state.hash_permits.try_acquire();
  if (!permit) throw ApiError(503, "登录服务忙，请稍后重试");
  const nlohmann::json body = co_await read_json_body(ctx.request, kJsonBodyLimit);
  if (view.path == kRegisterPath) co_return co_await register_account(state, body);
  co_return co_await login(state, body, view.path == kConsoleLoginPath);
}

}  // namespace velnor::api
