#include "db/queries.h"

#include "db/record_table.h"

namespace velnor::db {

const std::string INSERT_USER_SQL = insert_statement("vn_users", USER_FIELDS);
const std::string INSERT_EVENT_SQL = insert_statement("vn_events", EVENT_FIELDS);

asio::awaitable<void> insert_user(Transaction& tx, const User& u) {
  co_await execute_with_fields(tx, INSERT_USER_SQL, u, USER_FIELDS);
}

asio::awaitable<void> insert_event(Transaction& tx, const Event& e) {
  co_await execute_with_fields(tx, INSERT_EVENT_SQL, e, EVENT_FIELDS);
}

asio::awaitable<User> lock_user_row(Transaction& tx, std::string user_id) {
  co_await tx.execute("UPDATE vn_users SET revision=revision+1 WHERE id=$1", user_id);
  const Row row = co_await tx.fetch_one("SELECT * FROM vn_users WHERE id=$1", user_id);
  co_return User::from_row(row);
}

}  // namespace velnor::db
