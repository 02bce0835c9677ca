/*
 * Turns request headers into a Caller: find_token extracts the token, authenticate finds its
 * session by hash, and the session's user_id leads to the account. check_admin_gate works on that
 * Caller, so authentication must come first. A missing token, an expired session and an inactive
 * account all give the same 401, which does not tell the client which check failed.
 */
#include "api/auth.h"

#include "api/accounts.h"
#include "api/api_error.h"
#include "api/request_view.h"
#include "security/digest.h"
#include "security/text.h"
#include "security/unicode.h"

namespace velnor::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::size_t kMinTokenBytes = 32;
constexpr std::size_t kMaxTokenBytes = 256;
constexpr std::int64_t kLastSeenInterval = 300;

std::optional<std::string_view> console_cookie(std::string_view cookies) {
  while (true) {
    const std::size_t semicolon = cookies.find(';');
    const std::string_view piece = security::trim_white_space(cookies.substr(0, semicolon));
    // Requiring "=" right after the name keeps longer cookie names from matching. The first match
    // wins, even with an empty value.
    if (piece.starts_with(kConsoleCookie) && piece.substr(kConsoleCookie.size()).starts_with('=')) {
      return piece.substr(kConsoleCookie.size() + 1);
    }
    if (semicolon == std::string_view::npos) return std::nullopt;
    cookies.remove_prefix(semicolon + 1);
  }
}

}  // namespace

std::optional<std::string_view> find_token(const http::Headers& headers) {
  const auto authorization = header_text(headers, "authorization");
  // Another scheme falls through to the cookie, but "Bearer " with nothing after it returns an
  // empty token and the cookie is not consulted.
  if (authorization && authorization->starts_with(kBearerPrefix)) {
    return authorization->substr(kBearerPrefix.size());
  }
  if (const auto cookies = header_text(headers, "cookie")) return console_cookie(*cookies);
  return std::nullopt;
}

asio::awaitable<Caller> authenticate(AppState& state, const RequestView& view) {
  const std::optional<std::string_view> token = find_token(view.headers);
  if (!token || token->size() < kMinTokenBytes || token->size() > kMaxTokenBytes) {
    throw ApiError::unauthorized();
  }
  const std::int64_t now = security::now_unix();
  const std::optional<db::Row> session_row = co_await state.pool.fetch_optional(
      "SELECT * FROM vn_sessions WHERE token_hash=$1 AND expires>$2",
      security::sha256_hex(*token), now);
  if (!session_row) throw ApiError::unauthorized();
  Caller caller;
  caller.session = db::Session::from_row(*session_row);
  const std::optional<db::Row> user_row = co_await state.pool.fetch_optional(
      "SELECT * FROM vn_users WHERE id=$1 AND status='active'", caller.session.user_id);
  if (!user_row) throw ApiError::unauthorized();
  caller.user = db::User::from_row(*user_row);
  // Spares a write on every request: at now = 1000, a last_seen of 700 is left alone and 699 is
  // updated. The returned Caller keeps the old value.
  if (caller.session.last_seen < now - kLastSeenInterval) {
    co_await state.pool.execute("UPDATE vn_sessions SET last_seen=$1 WHERE id=$2", now,
                                 caller.session.id);
  }
  co_return caller;
}

void check_admin_gate(const Caller& caller, const RequestView& view) {
  if (caller.user.role != "admin") throw ApiError(403, "需要管理员权限");
  // A plain cross-site form cannot set a custom header, so the cookie alone does not pass for
  // changing requests.
  if (view.method != "GET" && header_text(view.headers, "x-velnor-admin") != "1") {
    throw ApiError(403, "管理请求缺少同源校验标记");
  }
}

}  // namespace velnor::api
