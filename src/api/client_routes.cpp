#include "api/client_routes.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/accounts.h"
#include "api/api_error.h"
#include "api/bundles.h"
#include "api/generation.h"
#include "api/request_helpers.h"
#include "api/audit.h"
#include "common/error.h"
#include "db/queries.h"
#include "json/reader.h"
#include "security/password.h"
#include "security/validate.h"

namespace velnor::api {

namespace asio = boost::asio;

namespace {

http::Response ok_response() { return json_response({{"ok", true}}); }

asio::awaitable<http::Response> account_view(RequestContext& ctx) {
  const Caller& caller = ctx.caller;
  const std::int64_t used = co_await storage_used(ctx.state->pool, caller.user.id);
  const std::int64_t quota_mb = read_config_field(*ctx.state, &config::Config::quota_mb);
  co_return json_response(
      {{"device_id", caller.session.device_id},
       {"storage", {{"quota_bytes", quota_mb * config::kMiB}, {"used_bytes", used}}},
       {"sync_key_generation", caller.user.key_generation},
       {"user", account_json(caller.user)}});
}

asio::awaitable<http::Response> devices(RequestContext& ctx) {
  co_return co_await list_devices(*ctx.state, ctx.caller.user.id);
}

// The id is the rest of the path as received; a session of another user is not touched.
asio::awaitable<http::Response> remove_device(RequestContext& ctx) {
  co_await ctx.state->pool.execute("DELETE FROM vn_sessions WHERE user_id=$1 AND id=$2",
                                   ctx.caller.user.id, ctx.rest);
  co_return ok_response();
}

asio::awaitable<http::Response> change_password(RequestContext& ctx) {
  AppState& state = *ctx.state;
  const Caller& caller = ctx.caller;
  // Held until the answer: a verification and a hashing run under it.
  const std::optional<common::Permit> permit = state.hash_permits.try_acquire();
  if (!permit) throw ApiError(503, "密码服务忙");
  const nlohmann::json body = co_await read_json_body(ctx.request, kJsonBodyLimit);

  const bool matches = co_await security::verify_password(
      std::string(get_json_str(body, "current_password")), caller.user.pass);
  if (!matches) throw ApiError::unauthorized();
  const std::string hash = co_await hash_for_request(std::string(get_json_str(body, "new_password")));

  db::Transaction tx = co_await state.pool.begin();
  const db::User locked = co_await db::lock_user_row(tx, caller.user.id);
  // A password changed meanwhile, or an account locked meanwhile, ends this change. The
  // refusal rests on the row as another device may have committed it with no sync yet: the
  // rollback waits for that sync.
  if (locked.pass != caller.user.pass || locked.status != "active") {
    co_await tx.rollback();
    throw ApiError::unauthorized();
  }
  co_await tx.execute("UPDATE vn_users SET pass=$1 WHERE id=$2", hash, caller.user.id);
  // Every other session of the account ends, console logins included; the caller's stays.
  co_await tx.execute("DELETE FROM vn_sessions WHERE user_id=$1 AND id<>$2", caller.user.id,
                      caller.session.id);
  co_await tx.commit();
  co_return ok_response();
}

asio::awaitable<http::Response> logout(RequestContext& ctx) {
  co_await ctx.state->pool.execute("DELETE FROM vn_sessions WHERE id=$1", ctx.caller.session.id);
  http::Response response = ok_response();
  // Sent to bearer clients as well: the caller may also hold the console cookie.
  response.headers.insert("set-cookie", std::string(kConsoleCookie) +
                                            "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  co_return response;
}

// One session per device: the new session replaces the caller's.
asio::awaitable<http::Response> refresh(RequestContext& ctx) {
  const Caller& caller = ctx.caller;
  const nlohmann::json device = {{"client_kind", caller.session.client_kind},
                                 {"device_id", caller.session.device_id},
                                 {"device_name", caller.session.device_name}};
  co_return co_await create_session(*ctx.state, caller.user, device, false);
}

asio::awaitable<http::Response> read_envelope(RequestContext& ctx) {
  const Caller& caller = ctx.caller;
  if (caller.user.envelope.empty()) throw ApiError(404, "尚未建立同步密钥", 0);
  nlohmann::json envelope = json::parse(caller.user.envelope);
  if (!envelope.is_object()) throw common::Error("stored key envelope is not a JSON object");
  envelope["generation"] = caller.user.key_generation;
  co_return json_with_generation(std::move(envelope), caller.user.key_generation);
}

asio::awaitable<http::Response> write_envelope(RequestContext& ctx) {
  AppState& state = *ctx.state;
  const Caller& caller = ctx.caller;
  const std::int64_t expected = parse_if_match(ctx.view.headers);
  const nlohmann::json body = co_await read_json_body(ctx.request, kJsonBodyLimit);
  check_input([&] { security::validate_envelope(body); });

  db::Transaction tx = co_await state.pool.begin();
  const db::User locked = co_await db::lock_user_row(tx, caller.user.id);
  // A refusal rolls back the lock's revision increment, so that a 409 leaves no trace, and is
  // answered once the rollback has waited for the log's sync: the generation it tells may be
  // another device's commit that has no sync yet.
  if (locked.status != "active") {
    co_await tx.rollback();
    throw ApiError::unauthorized();
  }
  if (locked.key_generation != expected) {
    co_await tx.rollback();
    throw ApiError::conflict(locked.key_generation);
  }

  const nlohmann::json envelope = {{"kdf", body.at("kdf")},
                                   {"nonce", body.at("nonce")},
                                   {"wrapped_key", body.at("wrapped_key")}};
  const std::int64_t generation = expected + 1;
  co_await tx.execute("UPDATE vn_users SET envelope=$1,key_generation=$2 WHERE id=$3",
                      envelope.dump(), generation, caller.user.id);
  const db::Event event = db::Event::create(caller.user.id, caller.session.device_id,
                                            std::string(audit::kKeyUpdate), "", 200,
                                            generation, 0, "");
  co_await db::insert_event(tx, event);
  co_await tx.commit();
  co_return json_with_generation({{"generation", generation}, {"ok", true}}, generation);
}

// Matched top to bottom; the key-envelope and account paths with another method fall through
// to the bundle prefix and then to 404.
constexpr Route kClientRoutes[] = {
    {"GET", "/api/v1/account", false, account_view},
    {"GET", "/api/v1/account/devices", false, devices},
    {"DELETE", "/api/v1/account/devices/", true, remove_device},
    {"POST", "/api/v1/account/password", false, change_password},
    {"POST", "/api/v1/auth/logout", false, logout},
    {"POST", "/api/v1/auth/refresh", false, refresh},
    {"GET", "/api/v1/sync/key-envelope", false, read_envelope},
    {"PUT", "/api/v1/sync/key-envelope", false, write_envelope},
    {"", "/api/v1/sync/bundles/", true, handle_bundle},
};

}  // namespace

asio::awaitable<http::Response> route_client(RequestContext& ctx) {
  const auto match = find_route(kClientRoutes, ctx.view.method, ctx.view.path);
  if (!match) throw ApiError(404, "接口不存在");
  ctx.rest = match->rest;
  co_return co_await match->route.handler(ctx);
}

}  // namespace velnor::api
