/*
 * Turns request bodies into stored accounts and device sessions, and reads accounts, sessions and
 * bundle totals back for the answers. Both writers do their slow or fallible preparation first
 * (validation, hashing, random ids), then open a transaction, write the row and its audit event,
 * and commit. A login takes a user the caller has already looked up, so it locks and re-checks
 * that row before it writes. A session is keyed by user and device id, which is why device ids
 * pass through the UUID normalizer first.
 */
#include "api/accounts.h"

#include <vector>

#include "api/api_error.h"
#include "api/audit.h"
#include "api/request_helpers.h"
#include "common/error.h"
#include "db/error.h"
#include "db/queries.h"
#include "security/digest.h"
#include "security/password.h"
#include "security/random.h"
#include "security/text.h"
#include "security/unicode.h"
#include "security/validate.h"

namespace velnor::api {

namespace asio = boost::asio;

namespace {

// The cookie's Max-Age in console_cookie repeats this number as text; change both together, or
// cookie and session row expire at different times.
constexpr std::int64_t kConsoleLifetime = 28800;   // 8 hours
constexpr std::int64_t kClientLifetime = 2592000;  // 30 days
constexpr std::size_t kDeviceNameLimit = 80;
constexpr std::size_t kClientKindLimit = 40;
constexpr std::string_view kConsoleClientKind = "admin-web";

std::string request_name(const nlohmann::json& body) {
  return std::string(security::trim_white_space(get_json_str(body, "name")));
}

std::string request_email(const nlohmann::json& body) {
  return security::to_lower(security::trim_white_space(get_json_str(body, "email")));
}

}  // namespace

asio::awaitable<std::string> hash_for_request(std::string password) {
  std::string hash;
  std::optional<ApiError> refused;
  try {
    hash = co_await security::hash_password(std::move(password));
  } catch (const std::exception& e) {
    refused = ApiError::bad_request_from(e);
  }
  if (refused) throw *refused;
  co_return hash;
}

namespace {

// The re-check on the locked row: a password changed, a lock-out or a lost admin role since
// the caller's look-up refuses the login.
bool still_allowed(const db::User& locked, const db::User& user, bool console) {
  return locked.status == "active" && locked.pass == user.pass &&
         (!console || locked.role == "admin");
}

std::string console_cookie(const std::string& token, std::string_view public_url) {
  std::string cookie = std::string(kConsoleCookie) + "=" + token +
                       "; Path=/; HttpOnly; SameSite=Strict; Max-Age=28800";
  // Browsers do not send a Secure cookie back over plain HTTP, so the flag is added only when the
  // public address is https.
  if (security::without_trailing_slashes(public_url).starts_with("https:")) cookie += "; Secure";
  return cookie;
}

}  // namespace

asio::awaitable<db::User> create_user(AppState& state, const nlohmann::json& body,
                                      std::string role) {
  db::User user;
  user.name = request_name(body);
  user.email = request_email(body);
  // The cheap checks come before the hash, so a bad name or e-mail costs no hashing. The hash in
  // turn is finished before the transaction begins, so none is held open meanwhile.
  check_input([&] { security::validate_username(user.name); });
  check_input([&] { security::validate_email(user.email); });
  user.pass = co_await hash_for_request(std::string(get_json_str(body, "password")));
  user.id = security::new_uuid();
  // The name keeps its spelling for display, while the key makes "Alice" and "ALICE" collide.
  user.name_key = security::to_lower(user.name);
  user.role = std::move(role);
  user.status = "active";
  user.created = security::now_unix();

  db::Transaction tx = co_await state.pool.begin();
  bool taken = false;
  try {
    co_await db::insert_user(tx, user);
  } catch (const db::DbError& e) {
    if (e.kind() != db::DbErrorKind::unique_violation) throw;
    // A handler cannot contain co_await, so the conflict is only noted here and the rollback is
    // awaited after the try block. Other database errors go on to the caller.
    taken = true;
  }
  // The name may be taken by a commit with no sync yet: the rollback waits for it.
  if (taken) {
    co_await tx.rollback();
    throw ApiError(409, "用户名或邮箱已经使用");
  }
  const db::Event event = db::Event::create(user.id, "", std::string(audit::kUserCreate), "",
                                            200, 0, 0, "");
  co_await db::insert_event(tx, event);
  co_await tx.commit();
  co_return user;
}

asio::awaitable<http::Response> create_session(AppState& state, const db::User& user,
                                               const nlohmann::json& body, bool console) {
  // The normalized form lets a device that sends its id in upper case or in braces still match its
  // earlier row. Text that is not a UUID is not refused: the login gets a new device id, returned
  // in the answer.
  const std::optional<std::string> sent_device = parse_uuid(get_json_str(body, "device_id"));
  const std::string device_id = sent_device ? *sent_device : security::new_uuid();
  const std::string token = security::new_random_token();
  const std::int64_t expires =
      security::now_unix() + (console ? kConsoleLifetime : kClientLifetime);
  const std::string client_kind =
      console ? std::string(kConsoleClientKind)
              : security::clean_text(get_json_str(body, "client_kind"), kClientKindLimit);
  const std::string device_name =
      security::clean_text(get_json_str(body, "device_name"), kDeviceNameLimit);
  const std::string session_id = security::new_uuid();

  db::Transaction tx = co_await state.pool.begin();
  // The row is locked before the check, so the status, password hash and role that were checked
  // still hold when the session is inserted.
  const db::User locked = co_await db::lock_user_row(tx, user.id);
  if (!still_allowed(locked, user, console)) {
    co_await tx.rollback();
    throw ApiError::unauthorized();
  }
  // Deleting first keeps one session per user and device; the event listing's join relies on that
  // to avoid duplicate rows.
  co_await tx.execute("DELETE FROM vn_sessions WHERE user_id=$1 AND device_id=$2", user.id,
                      device_id);
  const std::int64_t now = security::now_unix();
  // $7 is used twice, so created and last_seen start equal. Only the token's hash is stored; the
  // token itself leaves in the response and cannot be read back later.
  co_await tx.execute(
      "INSERT INTO vn_sessions(id,user_id,device_id,device_name,client_kind,token_hash,created,"
      "last_seen,expires) VALUES($1,$2,$3,$4,$5,$6,$7,$7,$8)",
      session_id, user.id, device_id, device_name, client_kind, security::sha256_hex(token), now,
      expires);
  const db::Event event =
      db::Event::create(user.id, device_id, std::string(audit::kLogin), "", 200, 0, 0, "");
  co_await db::insert_event(tx, event);
  co_await tx.commit();

  nlohmann::json answer = {{"user", account_json(user)},
                           {"device_id", device_id},
                           {"expires_at", security::format_time(expires)}};
  if (!console) answer["session_token"] = token;
  http::Response response = json_response(answer);
  if (console) {
    const std::string public_url =
        read_config_field(state, &config::Config::public_url);
    response.headers.append("set-cookie", console_cookie(token, public_url));
  }
  co_return response;
}

nlohmann::json account_json(const db::User& user) {
  return {{"id", user.id},
          {"name", user.name},
          {"email", user.email.empty() ? nlohmann::json(nullptr) : nlohmann::json(user.email)},
          {"email_verified", false},
          {"role", user.role},
          {"scheme", "86"},
          {"status", user.status},
          {"created", user.created}};
}

asio::awaitable<std::int64_t> storage_used(db::DbPool& pool, std::string user_id) {
  // An aggregate without GROUP BY yields one row even for a user with no bundles, so fetch_one has
  // a row to read. The column has no alias, hence the index.
  const db::Row row = co_await pool.fetch_one(std::string(kStorageUsedSql), user_id);
  co_return row.get_i64(std::size_t{0});
}

asio::awaitable<http::Response> list_devices(AppState& state, std::string user_id) {
  const std::vector<db::Row> rows = co_await state.pool.fetch_all(
      "SELECT * FROM vn_sessions WHERE user_id=$1 AND expires>$2 ORDER BY last_seen DESC "
      "LIMIT 200",
      user_id, security::now_unix());
  nlohmann::json devices = nlohmann::json::array();
  for (const db::Row& row : rows) devices.push_back(db::Session::from_row(row).serialize());
  co_return json_response({{"devices", std::move(devices)}});
}

// The wrappers are recognized by exact length: 9 + 36 = 45 for the URN form, 1 + 36 + 1 = 38 for
// braces. Both leave 36 characters, so a wrapped id without hyphens is refused. Hyphens are
// checked by position and dropped, leaving 32 digits in either form for the final slicing into
// 8-4-4-4-12.
std::optional<std::string> parse_uuid(std::string_view text) {
  if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      // Setting bit 0x20 lower-cases an ASCII letter: 'A' (0x41) becomes 'a' (0x61), and 'a' stays
      // as it is.
      digits.push_back(static_cast<char>(c | 0x20));
    } else {
      return std::nullopt;
    }
  }
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

}  // namespace velnor::api
