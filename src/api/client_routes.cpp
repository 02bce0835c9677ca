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
#include "api/routes.h"
#include "common/error.h"
#include "db/queries.h"
#include "json/reader.h"
#include "security/password.h"
#include "security/validate.h"

namespace velnor::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDevicePrefix = "/api/v1/account/devices/";
constexpr std::string_view kBundlePrefix = "/api/v1/sync/bundles/";
constexpr std::int64_t kMiB = 1048576;

http::Response ok_response() { return json_response({{"ok", true}}); }

asio::awaitable<http::Response> account_view(AppState& state, const Caller& caller) {
  const std::int64_t used = co_await storage_used(state.pool, caller.user.id);
  std::int64_t quota_mb = 0;
  {
    auto config = co_await state.config.read();
    quota_mb = config->quota_mb;
  }
  co_return json_response({{"device_id", caller.session.device_id},
                           {"storage", {{"quota_bytes", quota_mb * kMiB}, {"used_bytes", used}}},
                           {"sync_key_generation", caller.user.key_generation},
                           {"user", account_json(caller.user)}});
}

// The id is the rest of the path as received; a session of another user is not touched.
asio::awaitable<http::Response> remove_device(AppState& state, const Caller& caller,
                                              std::string_view id) {
  co_await state.pool.execute("DELETE FROM vn_sessions WHERE user_id=$1 AND id=$2",
                              caller.user.id, id);
  co_return ok_response();
}

asio::awaitable<http::Response> change_password(AppState& state, const Caller& caller,
                                                http::Request& request) {
  // Held until the answer: a verification and a hashing run under it.
  const std::optional<common::Permit> permit = state.hash_permits.try_acquire();
  if (!permit) throw ApiError(503, "密码服务忙");
  const nlohmann::json body = co_await read_json_body(request, kJsonBodyLimit);

  const bool matches = co_await security::verify_password(
      std::string(get_json_str(body, "current_password")), caller.user.pass);
  if (!matches) throw ApiError::unauthorized();
  std::string hash;
  try {
    hash = co_await security::hash_password(std::string(get_json_str(body, "new_password")));
  } catch (const std::exception& e) {
    // Every failure of the hashing, the blocking task's own included, is the client's 400.
    throw ApiError::bad_request_from(e);
  }

  db::Transaction tx = co_await state.pool.begin();
  const db::User locked = co_await db::lock_user_row(tx, caller.user.id);
  // A password changed meanwhile, or an account locked meanwhile, ends this change.
  if (locked.pass != caller.user.pass || locked.status != "active") {
    throw ApiError::unauthorized();
  }
  co_await tx.execute("UPDATE vn_users SET pass=$1 WHERE id=$2", hash, caller.user.id);
  // Every other session of the account ends, console logins included; the caller's stays.
  co_await tx.execute("DELETE FROM vn_sessions WHERE user_id=$1 AND id<>$2", caller.user.id,
                      caller.session.id);
  co_await tx.commit();
  co_return ok_response();
}

asio::awaitable<http::Response> logout(AppState& state, const Caller& caller) {
  co_await state.pool.execute("DELETE FROM vn_sessions WHERE id=$1", caller.session.id);
  http::Response response = ok_response();
  // Sent to bearer clients as well: the caller may also hold the console cookie.
  response.headers.insert("set-cookie", "vnadmin=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  co_return response;
}

// One session per device: the new session replaces the caller's.
asio::awaitable<http::Response> refresh(AppState& state, const Caller& caller) {
  const nlohmann::json device = {{"client_kind", caller.session.client_kind},
                                 {"device_id", caller.session.device_id},
                                 {"device_name", caller.session.device_name}};
  co_return co_await create_session(state, caller.user, device, false);
}

asio::awaitable<http::Response> read_envelope(const Caller& caller) {
  if (caller.user.envelope.empty()) throw ApiError(404, "尚未建立同步密钥", 0);
  nlohmann::json envelope = json::parse(caller.user.envelope);
  if (!envelope.is_object()) throw common::Error("stored key envelope is not a JSON object");
  envelope["generation"] = caller.user.key_generation;
  co_return json_with_generation(std::move(envelope), caller.user.key_generation);
}

asio::awaitable<http::Response> write_envelope(AppState& state, const Caller& caller,
                                               const RequestView& view, http::Request& request) {
  const std::int64_t expected = parse_if_match(view.headers);
  const nlohmann::json body = co_await read_json_body(request, kJsonBodyLimit);
  try {
    security::validate_envelope(body);
  } catch (const common::Error& e) {
    throw ApiError::bad_request_from(e);
  }

  db::Transaction tx = co_await state.pool.begin();
  const db::User locked = co_await db::lock_user_row(tx, caller.user.id);
  if (locked.status != "active") throw ApiError::unauthorized();
  // Dropping the transaction rolls the lock's revision increment back: a 409 leaves no trace.
  if (locked.key_generation != expected) throw ApiError::conflict(locked.key_generation);

  const nlohmann::json envelope = {{"kdf", body.at("kdf")},
                                   {"nonce", body.at("nonce")},
                                   {"wrapped_key", body.at("wrapped_key")}};
  const std::int64_t generation = expected + 1;
  co_await tx.execute("UPDATE vn_users SET envelope=$1,key_generation=$2 WHERE id=$3",
                      envelope.dump(), generation, caller.user.id);
  const db::Event event = db::Event::create(caller.user.id, caller.session.device_id,
                                            "key-update", "", 200, generation, 0, "");
  co_await db::insert_event(tx, event);
  co_await tx.commit();
  co_return json_with_generation({{"generation", generation}, {"ok", true}}, generation);
}

}  // namespace

asio::awaitable<std::optional<http::Response>> handle_client_route(
    AppState& state, const Caller& caller, const RequestView& view, http::Request& request) {
  const std::string_view method = view.method;
  const std::string_view path = view.path;
  if (method == "GET" && path == "/api/v1/account") co_return co_await account_view(state, caller);
  if (method == "GET" && path == "/api/v1/account/devices") {
    co_return co_await list_devices(state, caller.user.id);
  }
  if (method == "DELETE" && path.starts_with(kDevicePrefix)) {
    co_return co_await remove_device(state, caller, path.substr(kDevicePrefix.size()));
  }
  if (method == "POST" && path == "/api/v1/account/password") {
    co_return co_await change_password(state, caller, request);
  }
  if (method == "POST" && path == "/api/v1/auth/logout") co_return co_await logout(state, caller);
  if (method == "POST" && path == "/api/v1/auth/refresh") co_return co_await refresh(state, caller);
  if (method == "GET" && path == "/api/v1/sync/key-envelope") {
    co_return co_await read_envelope(caller);
  }
  if (method == "PUT" && path == "/api/v1/sync/key-envelope") {
    co_return co_await write_envelope(state, caller, view, request);
  }
  co_return std::nullopt;
}

asio::awaitable<http::Response> route_client(std::shared_ptr<AppState> state,
                                             const Caller& caller, const RequestView& view,
                                             http::Request& request) {
  if (auto answer = co_await handle_client_route(*state, caller, view, request)) {
    co_return std::move(*answer);
  }
  const std::string_view path = view.path;
  if (path.starts_with(kBundlePrefix)) {
    co_return co_await handle_bundle(*state, caller.user, caller.session,
                                     path.substr(kBundlePrefix.size()), view.method,
                                     view.headers, request, view.client);
  }
  throw ApiError(404, "接口不存在");
}

}  // namespace velnor::api
