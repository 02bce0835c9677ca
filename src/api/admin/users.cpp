// The account routes of the administrator: list and search, create, change, delete, end
// sessions, reset the vault, list devices.
//
// Two invariants hold over the account table: at least one active administrator remains, and
// the calling administrator cannot lock or demote its own account. The transactions that can
// change or remove an administrator, and the vault reset, first touch the `admin_lock` row of
// vn_meta, which serialises them; the account row is locked second.
#include "api/admin/users.h"

#include <nlohmann/json.hpp>

#include "api/accounts.h"
#include "api/admin/admin.h"
#include "api/admin/routes.h"
#include "api/api_error.h"
#include "api/audit.h"
#include "api/request_helpers.h"
#include "db/queries.h"
#include "security/password.h"
#include "security/text.h"
#include "security/unicode.h"

namespace velnor::api::admin {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kSearchLimit = 80;
constexpr std::string_view kAdminLockSql = "UPDATE vn_meta SET value=value WHERE key='admin_lock'";

http::Response ok_response() { return json_response({{"ok", true}}); }

// The returned view points into the parsed query held by the context, so use it only while that
// query is unchanged. A parameter that is present but empty yields an empty view, not nullopt.
std::optional<std::string_view> query_value(const RequestContext& context, std::string_view name) {
  const auto& query = context.view.query;
  const auto found = query.find(std::string(name));
  if (found == query.end()) return std::nullopt;
  return std::string_view(found->second);
}

// Setting the value to itself changes no data; the statement is run for the row lock, which lasts
// until `tx` commits or rolls back. It must come before lock_user_row in every caller, since two
// transactions taking the locks in opposite orders could deadlock. The row has to exist, because
// an UPDATE that matches nothing locks nothing.
asio::awaitable<void> lock_admins(db::Transaction& tx) {
  co_await tx.execute(std::string(kAdminLockSql));
}

// The event names the administrator as the acting user and carries the affected account's id in
// the detail field. Callers insert it in the transaction of the change itself, so a rollback
// removes the record too and the status 200 is only stored for a change that committed.
db::Event account_event(const RequestContext& context, std::string_view action,
                        std::string_view id) {
  return db::Event::create(context.caller.user.id, context.caller.session.device_id,
                           std::string(action), "", 200, 0, 0, std::string(id));
}

// The hash of a new password; the permit is held only while hashing.
asio::awaitable<std::string> hash_new_password(AppState& state, std::string password) {
  // Trying instead of waiting means a busy server answers 503 at once: hash_permits holds 4, so a
  // fifth hash at the same moment is refused, not queued.
  std::optional<common::Permit> permit = state.hash_permits.try_acquire();
  if (!permit) throw ApiError(503, "密码服务忙");
  std::string hash;
  std::optional<ApiError> refused;
  try {
    hash = co_await security::hash_password(std::move(password));
  } catch (const std::exception& e) {
    // Whatever std::exception the hashing raises reaches the client as a 400 with its text; it is
    // kept here and thrown once the handler has ended.
    refused = ApiError::bad_request_from(e);
  }
  if (refused) throw *refused;
  co_return hash;
}

}  // namespace

std::string search_text(std::optional<std::string_view> q) {
  if (!q) return {};
  // The length limit applies before lower-casing, so it counts the text as cleaned, not as folded.
  return security::to_lower(security::clean_text(*q, kSearchLimit));
}

// Each wildcard or escape character gets a "!" in front, in one pass, so an added "!" is never
// escaped again. For example "a_5%" becomes "%a!_5!%%", where only the outer "%" are wildcards. An
// empty search gives "%%", which matches any text and so lists all accounts. The query must name
// "!" in its ESCAPE clause.
std::string like_pattern(std::string_view search) {
  std::string pattern = "%";
  for (const char c : search) {
    if (c == '!' || c == '%' || c == '_') pattern += '!';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

asio::awaitable<http::Response> list_users_route(RequestContext& context) {
  AppState& state = *context.state;
  std::string pattern = like_pattern(search_text(query_value(context, "q")));
  const std::int64_t offset = page_offset(context.view.query);
  // Ordering by id after created fixes the order of accounts created at the same time; without it,
  // consecutive pages could repeat or skip them. Both LIKE tests share the one bound pattern.
  const std::vector<db::Row> rows = co_await state.pool.fetch_all(
      "SELECT * FROM vn_users WHERE name_key LIKE $1 ESCAPE '!' OR email LIKE $1 ESCAPE '!' "
      "ORDER BY created DESC,id LIMIT 50 OFFSET $2",
      std::move(pattern), offset);
  nlohmann::json users = nlohmann::json::array();
  for (const db::Row& row : rows) {
    const db::User user = db::User::from_row(row);
    nlohmann::json item = account_json(user);
    // Awaited separately for each listed account, so a full page makes 50 of these calls, one
    // after another.
    item["bytes"] = co_await storage_used(state.pool, user.id);
    item["key_generation"] = user.key_generation;
    users.push_back(std::move(item));
  }
  co_return json_response({{"users", std::move(users)}, {"offset", offset}});
}

asio::awaitable<http::Response> create_user_route(RequestContext& context) {
  // Held from before the body is read until the account exists.
  const std::optional<common::Permit> permit = context.state->hash_permits.try_acquire();
  if (!permit) throw ApiError(503, "密码服务忙");
  const nlohmann::json body = co_await read_json_body(context.request, kAdminBodyLimit);
  // Anything other than exactly "admin", such as "Admin", creates an ordinary user instead of
  // being refused.
  std::string role = get_json_str(body, "role") == "admin" ? "admin" : "user";
  const db::User user = co_await create_user(*context.state, body, std::move(role));
  co_return json_response({{"user", account_json(user)}});
}

asio::awaitable<http::Response> update_user_route(RequestContext& context) {
  AppState& state = *context.state;
  const std::string id(context.rest);
  const nlohmann::json body = co_await read_json_body(context.request, kAdminBodyLimit);
  std::optional<std::string> new_pass;
  // An empty password means "leave it as it is". Hashing is done before the transaction begins, so
  // the slow work never holds admin_lock and a refused password ends the request before any row is
  // locked.
  if (const std::string_view password = get_json_str(body, "password"); !password.empty()) {
    new_pass = co_await hash_new_password(state, std::string(password));
  }

  db::Transaction tx = co_await state.pool.begin();
  co_await lock_admins(tx);
  const db::User current = co_await db::lock_user_row(tx, id);
  // Falls back to the stored value when the body is not an object, the key is absent or its value
  // is not a string. The fallbacks come from the row read under lock, so a partial change cannot
  // write back an outdated status or role.
  const auto text_or = [&body](const char* key, const std::string& fallback) {
    const auto found = body.is_object() ? body.find(key) : body.end();
    return found != body.end() && found->is_string() ? found->get<std::string>() : fallback;
  };
  const std::string status = text_or("status", current.status);
  const std::string role = text_or("role", current.role);
  // The merged values are checked, not just the ones sent: {"status":"locked"} for an ordinary
  // user is tested as "locked" with "user" and passes.
  if ((status != "active" && status != "locked") || (role != "user" && role != "admin")) {
    throw ApiError::bad_request("账号状态或角色无效");
  }
  const bool stays_active_admin = status == "active" && role == "admin";
  // The caller may still change its own password here, as long as the resulting status and role
  // remain "active" and "admin".
  if (id == context.caller.user.id && !stays_active_admin) {
    throw ApiError::bad_request("不能停用或降级当前管理员");
  }
  // Only an active administrator can lower the count; the caller is one of those counted.
  if (current.role == "admin" && current.status == "active" && !stays_active_admin) {
    // The count still includes the target, as its row is not yet updated, so at least 2 are needed
    // for 1 to remain. With administrators A and B, A may demote B (count 2); were the count 1,
    // the change would be refused. admin_lock, held since the start of the transaction, keeps
    // other holders from changing the count before the UPDATE below.
    const db::Row count =
        co_await tx.fetch_one("SELECT COUNT(*) FROM vn_users WHERE role='admin' AND status='active'");
    if (count.get_i64(0) < 2) throw ApiError::bad_request("必须保留至少一个可用管理员");
  }
  co_await tx.execute("UPDATE vn_users SET status=$1,role=$2,pass=$3 WHERE id=$4", status, role,
                      new_pass.value_or(current.pass), id);
  // Locking, a role change and a new password log the account out everywhere.
  if (status != "active" || role != current.role || new_pass) {
    co_await tx.execute("DELETE FROM vn_sessions WHERE user_id=$1", id);
  }
  const db::Event event = account_event(context, audit::kUserUpdate, id);
  co_await db::insert_event(tx, event);
  co_await tx.commit();
  co_return ok_response();
}

asio::awaitable<http::Response> delete_user_route(RequestContext& context) {
  AppState& state = *context.state;
  const std::string id(context.rest);
  const nlohmann::json body = co_await read_json_body(context.request, kAdminBodyLimit);
  db::Transaction tx = co_await state.pool.begin();
  co_await lock_admins(tx);
  const db::User current = co_await db::lock_user_row(tx, id);
  // Refusing administrators here means no count is needed before the delete: the demotion that
  // must come first goes through update_user_route, which checks that another one remains. The
  // role is read under the locks, so a concurrent promotion through that route cannot slip in
  // between.
  if (current.role == "admin") throw ApiError::bad_request("管理员须先降级为普通用户，再执行删除");
  // The typed name is compared with the name in the locked row without any case folding.
  if (get_json_str(body, "confirm_name") != current.name) {
    throw ApiError::bad_request("请完整输入要删除的用户名");
  }
  // Sessions and bundles go with the account (ON DELETE CASCADE); its events stay.
  co_await tx.execute("DELETE FROM vn_users WHERE id=$1", id);
  const db::Event event = account_event(context, audit::kUserDelete, id);
  co_await db::insert_event(tx, event);
  co_await tx.commit();
  co_return ok_response();
}

// The body, if any, is not read.
asio::awaitable<http::Response> revoke_route(RequestContext& context) {
  AppState& state = *context.state;
  std::string id(context.rest);
  {
    // admin_lock is not taken, since neither role nor status changes; only the account row is
    // locked while its sessions go. The block ends the transaction before the event is written.
    db::Transaction tx = co_await state.pool.begin();
    co_await db::lock_user_row(tx, id);
    co_await tx.execute("DELETE FROM vn_sessions WHERE user_id=$1", id);
    co_await tx.commit();
  }
  // This runs after the commit, so if writing the event fails the sessions stay revoked. `id` is
  // moved only here, after its last use in the queries.
  co_await write_admin_event(context, std::string(audit::kRevokeSessions), 200, std::move(id));
  co_return ok_response();
}

asio::awaitable<http::Response> reset_vault_route(RequestContext& context) {
  AppState& state = *context.state;
  const std::string id(context.rest);
  const nlohmann::json body = co_await read_json_body(context.request, kAdminBodyLimit);
  db::Transaction tx = co_await state.pool.begin();
  co_await lock_admins(tx);
  const db::User current = co_await db::lock_user_row(tx, id);
  if (get_json_str(body, "confirm_name") != current.name) {
    throw ApiError::bad_request("请完整输入要重置保险箱密钥的用户名");
  }
  // The bundles, the key fields and the sessions change in one transaction, so a failure leaves
  // the account as it was. The row itself stays, with its password, role and status untouched. The
  // number of deleted bundles is kept for the answer.
  const std::uint64_t removed = co_await tx.execute("DELETE FROM vn_bundles WHERE user_id=$1", id);
  co_await tx.execute("UPDATE vn_users SET envelope='',key_generation=0 WHERE id=$1", id);
  co_await tx.execute("DELETE FROM vn_sessions WHERE user_id=$1", id);
  const db::Event event = account_event(context, audit::kVaultReset, id);
  co_await db::insert_event(tx, event);
  co_await tx.commit();
  co_return json_response({{"ok", true}, {"removed_bundles", removed}});
}

asio::awaitable<http::Response> devices_route(RequestContext& context) {
  co_return co_await list_devices(*context.state, std::string(context.rest));
}

}  // namespace velnor::api::admin
