/*
 * Gives each test storage of its own: a SQLite file in a temporary directory, or a randomly named
 * schema on the PostgreSQL server. Raw SQL runs on a connection opened and closed for that one
 * call, so it shares no session with the code under test. When a test wants another default
 * isolation level, a whole database is created first and the schema is placed inside it.
 * Destructors drop what was created on the server.
 */
#include "test_db.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "db/url.h"
#include "pg.h"

namespace velnor::test {

namespace {

std::string pg_base_url() { return pg_test_url().value_or(""); }

std::string random_suffix() {
  std::random_device rd;
  std::string s;
  // Lower-case letters and digits only, so the names need no quoting in SQL. The callers put a
  // letter in front, because an identifier cannot begin with a digit.
  for (int i = 0; i < 12; ++i) s.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36]);
  return s;
}

std::vector<std::vector<std::string>> sqlite_query(const std::filesystem::path& file,
                                                   const std::string& sql) {
  sqlite3* db = nullptr;
  // The create flag makes the file but not its directory, so the data directory must exist before
  // the first query.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it has to be closed too.
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + file.string());
  }
  // A live server may be writing: wait for its lock as the server's own connection would.
  sqlite3_busy_timeout(db, 15000);
  std::vector<std::vector<std::string>> rows;
  char* err = nullptr;
  // The callback runs for the rows of every statement, so several SELECTs add to one list;
  // pg_query returns only the last statement's rows.
  const int rc = sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int n, char** values, char**) {
        auto& rows = *static_cast<std::vector<std::vector<std::string>>*>(out);
        auto& row = rows.emplace_back();
        for (int i = 0; i < n; ++i) row.push_back(values[i] != nullptr ? values[i] : "NULL");
        return 0;
      },
      &rows, &err);
  std::string message = err != nullptr ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("test SQL failed: " + message);
  return rows;
}

std::vector<std::string> first_column(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at(0));
  // Sorted, so that comparisons do not depend on the order in which an engine lists its catalog.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::vector<std::string>> pg_query(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("cannot reach the test PostgreSQL server: " + message);
  }
  // Drops server notices, such as the list of objects a cascade removes, which libpq would print
  // on standard error.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  // Several statements in one string run as a single transaction unless they contain their own
  // BEGIN or COMMIT.
  PGresult* r = PQexec(conn, sql.c_str());
  const auto status = PQresultStatus(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    // The message belongs to the result, so it is copied before PQclear.
    std::string message = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(conn);
    throw std::runtime_error("test SQL failed: " + message);
  }
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < PQntuples(r); ++i) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(r); ++c) {
      row.push_back(PQgetisnull(r, i, c) ? "NULL" : PQgetvalue(r, i, c));
    }
  }
  PQclear(r);
  PQfinish(conn);
  return rows;
}

std::string engine_label(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::sqlite ? "sqlite" : "postgres";
}

PgDatabase::PgDatabase(const std::string& isolation) : name_("d_" + random_suffix()) {
  const std::string base = pg_base_url();
  // "postgres://user@host:port/dbname[?query]": the database name follows the authority.
  const auto path = base.find('/', base.find("://") + 3);
  const auto query = base.find('?', path);
  url_ = base.substr(0, path) + "/" + name_ +
         (query == std::string::npos ? "" : base.substr(query));
  // CREATE DATABASE cannot run inside a transaction, so it must not share one string with the
  // ALTER.
  pg_query(base, "CREATE DATABASE " + name_);
  pg_query(base, "ALTER DATABASE " + name_ + " SET default_transaction_isolation = '" +
                     isolation + "'");
}

PgDatabase::~PgDatabase() {
  try {
    // Runs from the base database, since PostgreSQL refuses to drop the one a session is connected
    // to. FORCE ends the sessions still open there, and a failure is swallowed because a
    // destructor must not throw.
    pg_query(pg_base_url(), "DROP DATABASE " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
  }
}

TestDatabase::TestDatabase(Engine engine, const PgDatabase* in) : engine_(engine) {
  data_dir_ = root_.path() / "data";
  if (engine_ == Engine::postgres) {
    pg_url_ = in != nullptr ? in->url() : pg_base_url();
    schema_ = "t_" + random_suffix();
    pg_query(pg_url_, "CREATE SCHEMA " + schema_);
  }
}

TestDatabase::~TestDatabase() {
  if (engine_ == Engine::postgres) {
    try {
      pg_query(pg_url_, "DROP SCHEMA " + schema_ + " CASCADE");
    } catch (const std::exception&) {
    }
  }
}

std::string TestDatabase::url() const {
  if (engine_ == Engine::sqlite) return db::sqlite_url(data_dir_ / "sync.sqlite");
  // %3D is an encoded "=", so the session starts with -csearch_path=t_... and unqualified table
  // names resolve to this test's schema.
  return pg_url_ + (pg_url_.find('?') == std::string::npos ? "?" : "&") +
         "options=-csearch_path%3D" + schema_;
}

void TestDatabase::use_in(nlohmann::ordered_json& config) const {
  config["database"] = engine_ == Engine::sqlite ? "sqlite" : "postgres";
  config["database_url"] = engine_ == Engine::sqlite ? "" : url();
}

config::Config TestDatabase::config() const {
  config::Config c;
  if (engine_ == Engine::postgres) {
    c.database = "postgres";
    c.database_url = url();
  }
  return c;
}

void TestDatabase::exec(const std::string& sql) const { query(sql); }

std::vector<std::vector<std::string>> TestDatabase::query(const std::string& sql) const {
  if (engine_ == Engine::sqlite) return sqlite_query(data_dir_ / "sync.sqlite", sql);
  return pg_query(url(), sql);
}

std::vector<std::string> TestDatabase::table_names() const {
  if (engine_ == Engine::sqlite) {
    return first_column(query("SELECT name FROM sqlite_master WHERE type='table'"));
  }
  return first_column(query("SELECT table_name FROM information_schema.tables WHERE table_schema='" +
                            schema_ + "'"));
}

std::vector<std::string> TestDatabase::index_names() const {
  if (engine_ == Engine::sqlite) {
    // SQLite stores no SQL text for the indexes it makes itself for primary keys and unique
    // constraints, so this keeps the explicitly created ones.
    return first_column(
        query("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"));
  }
  // PostgreSQL's default names for constraint indexes end in _pkey or _key. The backslash makes
  // the underscore literal; as a wildcard it would also drop an index named idx_monkey.
  return first_column(query("SELECT indexname FROM pg_indexes WHERE schemaname='" + schema_ +
                            "' AND indexname NOT LIKE '%\\_pkey' AND indexname NOT LIKE '%\\_key'"));
}

// Keeps the table's own column order, unlike the sorted lists above. An unknown table gives an
// empty list, not an error.
std::vector<std::string> TestDatabase::columns(const std::string& table) const {
  std::vector<std::string> out;
  const auto rows =
      engine_ == Engine::sqlite
          ? query("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")
          : query("SELECT column_name FROM information_schema.columns WHERE table_schema='" +
                  schema_ + "' AND table_name='" + table + "' ORDER BY ordinal_position");
  for (const auto& r : rows) out.push_back(r.at(0));
  return out;
}

void DbTest::SetUp() {
  if (GetParam() == Engine::postgres) {
    VELNOR_REQUIRE_PG();
    // Has to exist before `db_`, which creates its schema inside it. Members are destroyed in
    // reverse, so the schema goes before the database. On SQLite the isolation setting has no
    // effect.
    if (!pg_isolation_.empty()) pg_database_.emplace(pg_isolation_);
  }
  db_.emplace(GetParam(), pg_database_ ? &*pg_database_ : nullptr);
}

}  // namespace velnor::test
