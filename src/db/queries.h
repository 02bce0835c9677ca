// The shared statements: inserting an account or an audit event and locking an account row,
// each inside a transaction the caller has begun and still owns (nothing here commits or rolls
// back). Errors are the database layer's DbError, unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "db/pool.h"
#include "db/records.h"

namespace velnor::db {

// "INSERT INTO vn_users(id,name,...,envelope) VALUES($1,...,$11)", from USER_FIELDS; the same
// for vn_events from EVENT_FIELDS.
extern const std::string INSERT_USER_SQL;
extern const std::string INSERT_EVENT_SQL;

// Binds all eleven fields in order (unique_violation on a taken id, name_key or non-empty email).
asio::awaitable<void> insert_user(Transaction& tx, const User& user);
asio::awaitable<void> insert_event(Transaction& tx, const Event& event);

// Raises the account's revision by one, which holds its row (SQLite: the database) write-locked
// until the transaction ends, and returns the row as it is then. No such account: no_row.
asio::awaitable<User> lock_user_row(Transaction& tx, std::string user_id);

// The same two inside a unit of statements (Transaction::run).
void insert_event(Unit& unit, const Event& event);
User lock_user_row(Unit& unit, const std::string& user_id);

}  // namespace velnor::db
