#include "db/queries.h"

namespace velnor::db {

asio::awaitable<void> insert_user(Transaction& tx, const User& u) {
  co_await tx.execute(std::string(INSERT_USER_SQL), u.id, u.name, u.name_key, u.email, u.pass,
                      u.role, u.status, u.created, u.revision, u.key_generation, u.envelope);
}

asio::awaitable<void> insert_event(Transaction& tx, const Event& e) {
  co_await tx.execute(std::string(INSERT_EVENT_SQL), e.id, e.at, e.user_id, e.device_id, e.action,
                      e.namespace_, e.status, e.generation, e.bytes, e.detail, e.source_ip);
}

asio::awaitable<User> lock_user_row(Transaction& tx, std::string user_id) {
  co_await tx.execute("UPDATE vn_users SET revision=revision+1 WHERE id=$1", user_id);
  const Row row = co_await tx.fetch_one("SELECT * FROM vn_users WHERE id=$1", user_id);
  co_return User::from_row(row);
}

}  // namespace velnor::db
