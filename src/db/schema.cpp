#include "db/schema.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/files.h"
#include "db/error.h"
#include "db/url.h"
#include "platform/file.h"

namespace velnor::db {

namespace {

// The schema, one object a statement, in the order they are created. An open creates only
// what is missing: on PostgreSQL even "CREATE INDEX IF NOT EXISTS" of an index that exists
// takes a SHARE lock on its table, so it would wait for every uncommitted write of that table
// (a long bundle upload) and every later write would queue behind it. Nor does "IF NOT EXISTS"
// keep two creators apart there: the second fails on a catalog's unique index. Two opens that
// create are serialized instead, by the write lock on SQLite and kSchemaLock on PostgreSQL.
//
// vn_bundles_size gives the sums of byte_size without the rows: byte_size stands after the
// body, so reaching it in the row reads every overflow page of the body, and on SQLite every
// other request waits meanwhile.
struct SchemaObject {
  std::string_view name;
  std::string_view sql;
};
constexpr SchemaObject kSchema[] = {
    {"vn_meta", R"(CREATE TABLE IF NOT EXISTS vn_meta(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
))"},
    {"vn_users", R"(CREATE TABLE IF NOT EXISTS vn_users(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL,
  pass TEXT NOT NULL,
  role TEXT NOT NULL,
  status TEXT NOT NULL,
  created BIGINT NOT NULL,
  revision BIGINT NOT NULL DEFAULT 0,
  key_generation BIGINT NOT NULL DEFAULT 0,
  envelope TEXT NOT NULL DEFAULT ''
))"},
    {"vn_email_unique",
     "CREATE UNIQUE INDEX IF NOT EXISTS vn_email_unique ON vn_users(email) WHERE email<>''"},
    {"vn_sessions", R"(CREATE TABLE IF NOT EXISTS vn_sessions(
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES vn_users(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL,
  device_name TEXT NOT NULL,
  client_kind TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  expires BIGINT NOT NULL
))"},
    {"vn_sessions_user", "CREATE INDEX IF NOT EXISTS vn_sessions_user ON vn_sessions(user_id)"},
    {"vn_bundles", R"(CREATE TABLE IF NOT EXISTS vn_bundles(
  user_id TEXT NOT NULL REFERENCES vn_users(id) ON DELETE CASCADE,
  namespace TEXT NOT NULL,
  generation BIGINT NOT NULL,
  body TEXT NOT NULL,
  byte_size BIGINT NOT NULL,
  device_id TEXT NOT NULL,
  updated BIGINT NOT NULL,
  PRIMARY KEY(user_id,namespace)
))"},
    {"vn_events", R"(CREATE TABLE IF NOT EXISTS vn_events(
  id TEXT PRIMARY KEY,
  at BIGINT NOT NULL,
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  action TEXT NOT NULL,
  namespace TEXT NOT NULL,
  status BIGINT NOT NULL,
  generation BIGINT NOT NULL,
  bytes BIGINT NOT NULL,
  detail TEXT NOT NULL,
  source_ip TEXT NOT NULL DEFAULT ''
))"},
    {"vn_events_at", "CREATE INDEX IF NOT EXISTS vn_events_at ON vn_events(at)"},
    {"vn_events_user", "CREATE INDEX IF NOT EXISTS vn_events_user ON vn_events(user_id,at)"},
    {"vn_bundles_size",
     "CREATE INDEX IF NOT EXISTS vn_bundles_size ON vn_bundles(user_id,byte_size)"},
};

// The only schema version this server supports (`version` row of vn_meta).
constexpr std::string_view kSchemaVersion = "1";

// The key of the transaction-level advisory lock under which an open creates what is missing
// on PostgreSQL ("velnorsc" in ASCII).
constexpr std::int64_t kSchemaLock = 0x76656c6e6f727363;

// The busy_timeout that every SQLite connection sets.
constexpr std::chrono::milliseconds kBusyTimeout(15000);

constexpr std::size_t kSqliteConnections = 1;
constexpr std::size_t kPostgresConnections = 8;

using Names = std::set<std::string, std::less<>>;

// The names of the tables and indexes where the schema's statements create theirs (SQLite's
// main database, PostgreSQL's current schema), and "vn_events.source_ip" if vn_events has
// that column. Read from the catalog, which takes no lock on the tables.
asio::awaitable<Names> existing_objects(Transaction& tx, bool sqlite) {
  std::string sql =
      sqlite ? "SELECT name FROM sqlite_master UNION ALL "
               "SELECT 'vn_events.'||name FROM pragma_table_info('vn_events')"
             : "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace "
               "WHERE n.nspname=current_schema() UNION ALL "
               "SELECT 'vn_events.'||column_name FROM information_schema.columns "
               "WHERE table_schema=current_schema() AND table_name='vn_events'";
  const std::vector<Row> rows = co_await tx.fetch_all(std::move(sql));
  Names names;
  for (const Row& row : rows) names.insert(row.get_text(0));
  co_return names;
}

// The statements that add what `existing` lacks, in the order they run.
std::vector<std::string> additions(const Names& existing, bool sqlite) {
  std::vector<std::string> sql;
  for (const SchemaObject& object : kSchema) {
    if (!existing.contains(object.name)) sql.emplace_back(object.sql);
  }
  // A vn_events created above has the column; one made before it had none gains it. On
  // PostgreSQL the statement takes an ACCESS EXCLUSIVE lock even when the column is there.
  if (existing.contains("vn_events") && !existing.contains("vn_events.source_ip")) {
    sql.emplace_back(sqlite ? "ALTER TABLE vn_events ADD COLUMN source_ip TEXT NOT NULL DEFAULT ''"
                            : "ALTER TABLE vn_events ADD COLUMN IF NOT EXISTS "
                              "source_ip TEXT NOT NULL DEFAULT ''");
  }
  return sql;
}

asio::awaitable<void> create_schema(Transaction& tx, bool sqlite) {
  std::vector<std::string> missing = additions(co_await existing_objects(tx, sqlite), sqlite);
  if (missing.empty()) co_return;
  // On PostgreSQL another open may be creating the same objects: wait for it to end, then read
  // again what it left. Only an open that has something to add waits here, so an open of a
  // ready schema never queues behind one that migrates.
  if (!sqlite) {
    co_await tx.execute("SELECT pg_advisory_xact_lock($1)", kSchemaLock);
    missing = additions(co_await existing_objects(tx, sqlite), sqlite);
  }
  for (std::string& sql : missing) co_await tx.execute(std::move(sql));
}

// Adds the meta rows where missing. The insert is skipped when both are there: on PostgreSQL
// it would wait for a transaction that holds the admin_lock row (an account change).
asio::awaitable<void> seed_meta(Transaction& tx) {
  const Row found = co_await tx.fetch_one(
      "SELECT COUNT(*) FROM vn_meta WHERE key IN ('version','admin_lock')");
  if (found.get_i64(0) == 2) co_return;
  co_await tx.execute(
      "INSERT INTO vn_meta(key,value) VALUES ('version','1'),('admin_lock','0') "
      "ON CONFLICT(key) DO NOTHING");
}

// Whether the SQLite file holds what `prepare` would leave in it (a database the server has
// opened before), read in a snapshot without the write lock.
asio::awaitable<bool> sqlite_prepared_already(DbPool& pool) {
  Transaction tx = co_await pool.begin_read();
  std::string sql =
      "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='vn_meta'),"
      "(SELECT COUNT(*) FROM pragma_table_info('vn_events') WHERE name='source_ip')";
  const Row found = co_await tx.fetch_one(std::move(sql));
  bool prepared = found.get_i64(0) == 1 && found.get_i64(1) == 1;
  if (prepared) {
    std::string meta_sql =
        "SELECT COUNT(*) FROM vn_meta WHERE (key='version' AND value='1') OR key='admin_lock'";
    const Row meta = co_await tx.fetch_one(std::move(meta_sql));
    prepared = meta.get_i64(0) == 2;
  }
  co_await tx.commit();
  co_return prepared;
}

// Already WAL (any file the server made), the switch changes nothing and takes no write lock.
// On a new file it needs the file to itself, and an open of another connection at the same
// moment makes it fail at once with SQLITE_BUSY: the busy handler does not cover it. It is
// tried again, with growing pauses, for as long as the busy timeout would wait.
asio::awaitable<void> set_wal(DbPool& pool) {
  const auto until = std::chrono::steady_clock::now() + kBusyTimeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::milliseconds pause(1);
  for (;;) {
    try {
      co_await pool.execute("PRAGMA journal_mode=WAL");
      co_return;
    } catch (const DbError& e) {
      if (e.kind() != DbErrorKind::busy || std::chrono::steady_clock::now() >= until) throw;
    }
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Steps after the open; a failure leaves nothing of the transaction behind.
asio::awaitable<void> prepare(DbPool& pool, bool sqlite, OpenFor use) {
  if (sqlite) {
    co_await set_wal(pool);
    co_await pool.execute("PRAGMA foreign_keys=ON");
    co_await pool.execute("PRAGMA busy_timeout=15000");
    // A reader's open must not wait for the write lock that a long write holds.
    if (use == OpenFor::reading && co_await sqlite_prepared_already(pool)) co_return;
  }
  Transaction tx = co_await pool.begin();
  co_await create_schema(tx, sqlite);
  co_await seed_meta(tx);
  const Row version = co_await tx.fetch_one("SELECT value FROM vn_meta WHERE key='version'");
  const std::string& stored = version.get_text("value");
  if (stored != kSchemaVersion) throw common::Error(fmt::format("数据库版本不受支持：{}", stored));
  co_await tx.commit();
}

// Prepares every new connection: on SQLite turns foreign keys on and sets the busy timeout.
asio::awaitable<void> sqlite_after_connect(bool sqlite, Connection& conn) {
  if (!sqlite) co_return;
  co_await conn.execute("PRAGMA foreign_keys=ON");
  co_await conn.execute("PRAGMA busy_timeout=15000");
  // A bundle row is up to tens of MiB of text: 16 KiB pages (taken by a new file only) write
  // and read it in a quarter of the calls, a page cache of 32 MiB keeps a row just written for
  // the download that follows it, and reads through a memory map skip a copy per page. The
  // cache and the map grow only as pages are used.
  co_await conn.execute("PRAGMA page_size=16384");
  co_await conn.execute("PRAGMA cache_size=-32768");
  co_await conn.execute("PRAGMA mmap_size=268435456");
  // A log that a reader's snapshot let grow is cut back to this once it is reset.
  co_await conn.execute("PRAGMA journal_size_limit=67108864");
}

std::filesystem::path database_file(const std::filesystem::path& data_dir) {
  return data_dir / "sync.sqlite";
}

AfterConnect after_connect_hook(bool sqlite) {
  return [sqlite](Connection& conn) { return sqlite_after_connect(sqlite, conn); };
}

}  // namespace

asio::awaitable<DbPool> open_database(std::filesystem::path data_dir, config::Config config,
                                      OpenFor use) {
  config::ensure_private_dir(data_dir);
  const bool sqlite = config.database == "sqlite";
  PoolOptions options;
  options.url = config.database == "postgres" ? config.database_url
                                              : sqlite_url(database_file(data_dir));
  options.max_connections = sqlite ? kSqliteConnections : kPostgresConnections;
  options.after_connect = after_connect_hook(sqlite);
  DbPool pool = co_await DbPool::open(std::move(options));
  std::exception_ptr failed;
  try {
    co_await prepare(pool, sqlite, use);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    co_await pool.close();
    std::rethrow_exception(failed);
  }
  co_return pool;
}

void drop_cached_database(const std::filesystem::path& data_dir, const config::Config& config) {
  if (config.database == "postgres") return;
  const std::filesystem::path file = database_file(data_dir);
  platform::drop_cached_pages(file.string() + "-wal");
  platform::drop_cached_pages(file);
}

asio::awaitable<DbPool> open_copy(std::filesystem::path file) {
  PoolOptions options;
  options.url = sqlite_url(file, "ro");
  options.max_connections = kSqliteConnections;
  options.after_connect = after_connect_hook(true);
  co_return co_await DbPool::open(std::move(options));
}

}  // namespace velnor::db
