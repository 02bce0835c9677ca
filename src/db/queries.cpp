/*
 * Runs the shared inserts and the account row lock on a transaction or unit the caller owns, with
 * the INSERT texts built once during static initialization from the constexpr field tables.
 */
#include "db/queries.h"

#include "db/record_table.h"

namespace velnor::db {

const std::string INSERT_USER_SQL = insert_statement("vn_users", USER_FIELDS);
const std::string INSERT_EVENT_SQL = insert_statement("vn_events", EVENT_FIELDS);

// The coroutine keeps only references, so tx and u must outlive the await.
asio::awaitable<void> insert_user(Transaction& tx, const User& u) {
  co_await execute_with_fields(tx, INSERT_USER_SQL, u, USER_FIELDS);
}

asio::awaitable<void> insert_event(Transaction& tx, const Event& e) {
  co_await execute_with_fields(tx, INSERT_EVENT_SQL, e, EVENT_FIELDS);
}

namespace {
constexpr std::string_view kRaiseRevisionSql = "UPDATE vn_users SET revision=revision+1 WHERE id=$1";
constexpr std::string_view kUserSql = "SELECT * FROM vn_users WHERE id=$1";
}  // namespace

asio::awaitable<User> lock_user_row(Transaction& tx, std::string user_id) {
  // The UPDATE goes first so that the SELECT reads a row already locked: a revision of 4 comes
  // back as 5.
  co_await tx.execute(std::string(kRaiseRevisionSql), user_id);
  const Row row = co_await tx.fetch_one(std::string(kUserSql), user_id);
  co_return User::from_row(row);
}

void insert_event(Unit& unit, const Event& e) {
  execute_with_fields(unit, INSERT_EVENT_SQL, e, EVENT_FIELDS);
}

User lock_user_row(Unit& unit, const std::string& user_id) {
  unit.execute(kRaiseRevisionSql, user_id);
  return User::from_row(unit.fetch_one(kUserSql, user_id));
}

}  // namespace velnor::db
