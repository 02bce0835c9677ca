// Test support: a transaction of another client of the PostgreSQL test server, held open on a
// connection of its own, and the check that work of the server never waits behind it.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct pg_conn;

namespace velnor::test {

class HeldTransaction {
 public:
  // Connects to `url`, begins a transaction and runs `sql` in it. Throws std::runtime_error
  // with the server's message when any of it fails.
  HeldTransaction(const std::string& url, const std::string& sql);
  // Rolls back.
  ~HeldTransaction();
  HeldTransaction(const HeldTransaction&) = delete;
  HeldTransaction& operator=(const HeldTransaction&) = delete;

  // Whether some backend waits for a lock that this transaction holds.
  bool blocks_another() const;
  void rollback();
  void commit();

 private:
  pg_conn* conn_ = nullptr;
  pg_conn* observer_ = nullptr;  // asks the server about the waits
  std::string pid_;
};

// How `held` ends once `work` waits for it: a rollback, or a commit, after which `work` meets
// the rows `held` wrote.
enum class HeldEnd { rollback, commit };

// Runs `work` on a thread of its own while `held` stays open, and returns whether `work` ever
// waited for it; `held` is then ended as `end` says so that `work` can end. Rethrows what
// `work` threw.
bool waits_behind(HeldTransaction& held, const std::function<void()>& work,
                  HeldEnd end = HeldEnd::rollback);

// One uncommitted write of each table of the schema, as the server's requests make them (an
// upload, a login, an audit event, a new account, an account change holding the admin lock),
// on a database that has the account 'u1'.
struct TableWrite {
  std::string table;
  std::string sql;
};
const std::vector<TableWrite>& table_writes();
// Adds the account the writes of table_writes() refer to.
inline constexpr const char* kTableWritesAccount =
    "INSERT INTO vn_users(id,name,name_key,email,pass,role,status,created) "
    "VALUES('u1','a','a','','x','user','active',1)";

}  // namespace velnor::test
