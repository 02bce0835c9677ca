/*
 * Keeps a PostgreSQL transaction open on one connection and uses a second to ask whether another
 * backend is blocked by it. waits_behind() starts the work on its own thread, polls that question,
 * and ends the transaction at the first wait so that the work can go on.
 */
#include "held_transaction.h"

#include <libpq-fe.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace velnor::test {

namespace {

PGconn* connect(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish; a failed connection
    // needs PQfinish too.
    std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error(message);
  }
  return conn;
}

// The first value of the result of `sql`, "" when it has none.
std::string run(PGconn* conn, const std::string& sql) {
  PGresult* r = PQexec(conn, sql.c_str());
  const auto status = PQresultStatus(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string message = PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error(message);
  }
  // Commands such as BEGIN return no rows and give "", as does an SQL NULL. The text is copied
  // before PQclear frees it.
  std::string value = PQntuples(r) > 0 && PQnfields(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  return value;
}

}  // namespace

HeldTransaction::HeldTransaction(const std::string& url, const std::string& sql) {
  try {
    conn_ = connect(url);
    observer_ = connect(url);
    // The backend's process id stays the same for the whole connection, so it is asked for once.
    pid_ = run(conn_, "SELECT pg_backend_pid()");
    run(conn_, "BEGIN");
    run(conn_, sql);
  } catch (...) {
    // A constructor that throws gets no destructor call, so both connections are closed here;
    // PQfinish accepts the null left by a failed connect.
    PQfinish(conn_);
    PQfinish(observer_);
    throw;
  }
}

HeldTransaction::~HeldTransaction() {
  PQfinish(conn_);  // ends the transaction
  PQfinish(observer_);
}

bool HeldTransaction::blocks_another() const {
  // With pid_ "4711" the condition reads 4711=ANY(pg_blocking_pids(pid)). The count comes back as
  // text, hence the comparison with "0".
  return run(observer_, "SELECT COUNT(*) FROM pg_stat_activity WHERE " + pid_ +
                            "=ANY(pg_blocking_pids(pid))") != "0";
}

void HeldTransaction::rollback() { run(conn_, "ROLLBACK"); }

void HeldTransaction::commit() { run(conn_, "COMMIT"); }

bool waits_behind(HeldTransaction& held, const std::function<void()>& work, HeldEnd end) {
  std::future<void> done = std::async(std::launch::async, work);
  bool waited = false;
  while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    // `waited` lets the transaction end just once; later rounds only wait for the work. Work that
    // finishes without blocking leaves `held` open.
    if (!waited && held.blocks_another()) {
      waited = true;
      end == HeldEnd::commit ? held.commit() : held.rollback();
    }
  }
  done.get();
  return waited;
}

const std::vector<TableWrite>& table_writes() {
  // Built on the first call and kept, so the returned reference stays valid. The vn_meta statement
  // sets a value to itself: it locks the row but leaves the value as it was.
  static const std::vector<TableWrite> writes{
      {"vn_bundles", "INSERT INTO vn_bundles VALUES('u1','skins',1,'{}',2,'d',1)"},
      {"vn_sessions",
       "INSERT INTO vn_sessions(id,user_id,device_id,device_name,client_kind,token_hash,created,"
       "last_seen,expires) VALUES('s1','u1','d','pc','cli','h',1,1,2)"},
      {"vn_events", "INSERT INTO vn_events VALUES('e1',5,'u1','d','upload','skins',200,1,2,'','')"},
      {"vn_users",
       "INSERT INTO vn_users(id,name,name_key,email,pass,role,status,created) "
       "VALUES('u2','b','b','b@example.com','x','user','active',1)"},
      {"vn_meta", "UPDATE vn_meta SET value=value WHERE key='admin_lock'"},
  };
  return writes;
}

}  // namespace velnor::test
