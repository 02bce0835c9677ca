// handle_admin: the dispatcher of the administration API under "/admin/api/".
//
// Reached only for an authenticated administrator who passed the gate (role "admin"; for a
// method other than GET the `x-velnor-admin` header "1"); never for POST "/admin/api/login".
// The program hands it to the router as the api library's AdminHandler.
//
// Matching: the fixed routes by byte equality of method and path; then a path that begins
// with "/admin/api/users/" by the account-route rule (the next piece must be a UUID in one of
// its four text forms, else 400 "账号 ID 错误" whatever the method; the piece after it is the
// action; later pieces are not looked at); every other method and path, HEAD included,
// answers 404 "管理接口不存在". Stateless: one call per request, many at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/context.h"
#include "http/response.h"

namespace velnor::api::admin {

inline constexpr std::int64_t kMaxOffset = 1000000;
// Admin JSON bodies; the TLS upload has a limit of its own.
inline constexpr std::size_t kAdminBodyLimit = 16384;

// The fixed routes, matched by byte equality of method and path.
std::span<const Route> admin_routes();
// The account routes: `path` is the action (the piece after the account id, "" for none);
// the handler gets the account id, exactly as written, as the context's `rest`.
std::span<const Route> account_routes();

// Throws ApiError for every refusal; lets unexpected failures through to internal_error.
boost::asio::awaitable<http::Response> handle_admin(RequestContext& context);

// A decimal integer that fits 64 signed bits: an optional "+" or "-", then one or more ASCII
// digits and nothing else. Anything else, and no text, gives nothing.
std::optional<std::int64_t> parse_offset(std::optional<std::string_view> text);

// The `offset` query parameter through parse_offset, 0 when absent or not a number, clamped
// to 0..kMaxOffset.
std::int64_t page_offset(const std::map<std::string, std::string>& query);

}  // namespace velnor::api::admin
