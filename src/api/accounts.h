// The account operations that several routes share: creating an account, creating a device
// session with its bearer token, the account view, a user's stored bytes and device list.
//
// Every operation that changes data does so in one transaction together with its audit row,
// so an account or a session never exists without its `user-create` or `login` record. All
// are safe to run from many request tasks at once; the references they take must outlive the
// call (build arguments as named variables: see common/runtime.h on g++ 12 temporaries).
// Unexpected failures (database, clock, random source) are let through for internal_error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/app_state.h"
#include "db/pool.h"
#include "db/records.h"
#include "http/response.h"

namespace velnor::api {

// The console cookie: set by the console login, read by authentication, cleared by logout.
inline constexpr std::string_view kConsoleCookie = "vnadmin";

// A new "active" account from the body's `name`, `email` and `password`, with `role`, inserted
// with its `user-create` event. Throws ApiError 400 with the validator's or the hasher's
// message, 409 "用户名或邮箱已经使用" when the name key or the e-mail is taken. The caller
// holds a hashing permit while this hashes.
boost::asio::awaitable<db::User> create_user(AppState& state, const nlohmann::json& body,
                                             std::string role);

// A session for `user` on the body's device (`device_id`, `device_name`, `client_kind`),
// replacing that device's earlier session, with its `login` event. The user's locked row must
// still be active with the same password hash (and, for the console, role "admin"), else
// ApiError::unauthorized(). Answers 200 {"user", "device_id", "expires_at"[, "session_token"]};
// a console login (`console`) gets the token only in the `vnadmin` cookie instead.
boost::asio::awaitable<http::Response> create_session(AppState& state, const db::User& user,
                                                      const nlohmann::json& body, bool console);

// The PHC hash of a password from a request; every failure of the hashing (the password rule,
// the blocking task's own) is the client's 400 with its message.
boost::asio::awaitable<std::string> hash_for_request(std::string password);

// The public view of an account: id, name, email (null when empty), email_verified (false),
// role, scheme ("86"), status, created.
nlohmann::json account_json(const db::User& user);

// The total byte_size of the user's bundles ($1 the user id); also run inside the bundle
// upload's transaction for the quota. It and the total of all bundles (the status view) read
// the index vn_bundles_size, not the rows with their bodies.
inline constexpr std::string_view kStorageUsedSql =
    "SELECT CAST(COALESCE(SUM(byte_size),0) AS BIGINT) FROM vn_bundles WHERE user_id=$1";
inline constexpr std::string_view kAllStorageUsedSql =
    "SELECT CAST(COALESCE(SUM(byte_size),0) AS BIGINT) FROM vn_bundles";

// The total byte_size of the user's bundles; 0 without any.
boost::asio::awaitable<std::int64_t> storage_used(db::DbPool& pool, std::string user_id);

// 200 {"devices": [...]}: the user's unexpired sessions without token_hash, most recently seen
// first, at most 200.
boost::asio::awaitable<http::Response> list_devices(AppState& state, std::string user_id);

// `text` as a lower-case hyphenated UUID when it is one in any of the forms: 32 hex digits,
// 8-4-4-4-12, the hyphenated form in braces, or after "urn:uuid:"; hex digits of either case.
std::optional<std::string> parse_uuid(std::string_view text);

}  // namespace velnor::api
