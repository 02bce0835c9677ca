// open_database on both engines: the fresh schema, reopening, the source_ip and index
// migrations, the version check, the data directory, cascades, uniqueness and foreign keys.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/error.h"
#include "db/error.h"
#include "db/queries.h"
#include "db/url.h"
#include "db/schema.h"
#include "support/held_transaction.h"
#include "support/pg.h"
#include "support/test_db.h"

namespace velnor::db {
namespace {

namespace asio = boost::asio;
using velnor::test::DbTest;
using velnor::test::Engine;
using velnor::test::TestDatabase;
using Rows = std::vector<std::vector<std::string>>;

class SchemaTest : public DbTest {
 protected:
  DbPool open() { return run(open_database(db_->data_dir(), db_->config())); }
  void open_and_close() {
    DbPool pool = open();
    run(pool.close());
  }
  // What a second open must leave as it was.
  Rows snapshot() const {
    Rows rows = db_->query("SELECT key, value FROM vn_meta ORDER BY key");
    for (const char* table : {"vn_meta", "vn_users", "vn_sessions", "vn_bundles", "vn_events"}) {
      rows.push_back(db_->columns(table));
    }
    if (GetParam() == Engine::sqlite) rows.push_back({db_->scalar("PRAGMA schema_version")});
    return rows;
  }
};

const std::vector<std::string> kIndexes{"vn_bundles_size", "vn_email_unique", "vn_events_at",
                                        "vn_events_user", "vn_sessions_user"};

User user(const std::string& id, const std::string& name_key, const std::string& email) {
  return User{.id = id, .name = name_key, .name_key = name_key, .email = email, .pass = "$argon2id$x",
              .role = "user", .status = "active", .created = 1700000000, .envelope = ""};
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_P(SchemaTest, FreshOpenCreatesTheWholeSchema) {
  ASSERT_FALSE(std::filesystem::exists(db_->data_dir()));
  open_and_close();
  EXPECT_EQ(mode_of(db_->data_dir()), 0711u);
  EXPECT_EQ(db_->table_names(),
            (std::vector<std::string>{"vn_bundles", "vn_events", "vn_meta", "vn_sessions", "vn_users"}));
  EXPECT_EQ(db_->index_names(), kIndexes);
  EXPECT_EQ(db_->query("SELECT key, value FROM vn_meta ORDER BY key"),
            (Rows{{"admin_lock", "0"}, {"version", "1"}}));
  EXPECT_EQ(db_->columns("vn_events"),
            (std::vector<std::string>{"id", "at", "user_id", "device_id", "action", "namespace",
                                      "status", "generation", "bytes", "detail", "source_ip"}));
  if (GetParam() == Engine::sqlite) {
    EXPECT_TRUE(std::filesystem::is_regular_file(db_->data_dir() / "sync.sqlite"));
    EXPECT_EQ(db_->scalar("PRAGMA journal_mode"), "wal");
  }
}

TEST_P(SchemaTest, ReopeningChangesNothing) {
  open_and_close();
  db_->exec("UPDATE vn_meta SET value='1' WHERE key='admin_lock'");
  const Rows before = snapshot();
  open_and_close();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(db_->scalar("SELECT value FROM vn_meta WHERE key='admin_lock'"), "1");
}

TEST_P(SchemaTest, OldEventsTableGainsSourceIpOnce) {
  std::filesystem::create_directories(db_->data_dir());
  db_->exec(
      "CREATE TABLE vn_events(id TEXT PRIMARY KEY, at BIGINT NOT NULL, user_id TEXT NOT NULL, "
      "device_id TEXT NOT NULL, action TEXT NOT NULL, namespace TEXT NOT NULL, status BIGINT NOT "
      "NULL, generation BIGINT NOT NULL, bytes BIGINT NOT NULL, detail TEXT NOT NULL);"
      "INSERT INTO vn_events VALUES('e1', 5, 'u', 'd', 'login', '', 200, 0, 0, 'old');");
  open_and_close();
  EXPECT_EQ(db_->columns("vn_events").back(), "source_ip");
  EXPECT_EQ(db_->query("SELECT detail, source_ip FROM vn_events"), (Rows{{"old", ""}}));
  const Rows before = snapshot();
  open_and_close();
  EXPECT_EQ(snapshot(), before);
}

// A database made before the sums of bundle sizes had their index gains it, with the rows as
// they were.
TEST_P(SchemaTest, DatabaseWithoutTheSizeIndexGetsItOnce) {
  open_and_close();
  db_->exec(
      "DROP INDEX vn_bundles_size;"
      "INSERT INTO vn_users(id,name,name_key,email,pass,role,status,created) "
      "VALUES('u1','a','a','','x','user','active',1);"
      "INSERT INTO vn_bundles VALUES('u1','skins',1,'{}',7,'d',1);"
      "INSERT INTO vn_events VALUES('e1',5,'u1','d','upload','skins',200,1,7,'','');");
  ASSERT_EQ(db_->index_names(), (std::vector<std::string>{"vn_email_unique", "vn_events_at",
                                                          "vn_events_user", "vn_sessions_user"}));
  open_and_close();
  EXPECT_EQ(db_->index_names(), kIndexes);
  EXPECT_EQ(db_->query("SELECT user_id, byte_size FROM vn_bundles"), (Rows{{"u1", "7"}}));
  EXPECT_EQ(db_->query("SELECT id, at FROM vn_events"), (Rows{{"e1", "5"}}));
  const Rows before = snapshot();
  open_and_close();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(db_->index_names(), kIndexes);
}

TEST_P(SchemaTest, UnsupportedVersionsAreRefusedWithNothingChanged) {
  for (const std::string stored : {"2", "01", "1 "}) {
    SCOPED_TRACE("version " + stored);
    open_and_close();
    db_->exec("UPDATE vn_meta SET value='" + stored + "' WHERE key='version'");
    db_->exec("DELETE FROM vn_meta WHERE key='admin_lock'");
    const Rows before = snapshot();
    try {
      open();
      ADD_FAILURE() << "opened";
    } catch (const DbError& e) {
      ADD_FAILURE() << "database error " << e.what();
    } catch (const common::Error& e) {
      EXPECT_EQ(std::string(e.what()), "数据库版本不受支持：" + stored);
    }
    EXPECT_EQ(snapshot(), before);
    db_->exec("UPDATE vn_meta SET value='1' WHERE key='version'");
  }
}

TEST_P(SchemaTest, DeletingAnAccountDeletesItsSessionsAndBundlesButNotItsEvents) {
  DbPool pool = open();
  run([&]() -> asio::awaitable<void> {
    Transaction tx = co_await pool.begin();
    co_await insert_user(tx, user("u1", "alice", ""));
    co_await tx.execute(
        "INSERT INTO vn_sessions(id,user_id,device_id,device_name,client_kind,token_hash,created,"
        "last_seen,expires) VALUES('s1',$1,'d','pc','cli','h',1,1,2)",
        "u1");
    co_await tx.execute(
        "INSERT INTO vn_bundles(user_id,namespace,generation,body,byte_size,device_id,updated) "
        "VALUES($1,'skins',1,'{}',2,'d',1)",
        "u1");
    co_await insert_event(tx, Event::create("u1", "d", "upload", "skins", 200, 1, 2, ""));
    co_await tx.commit();
  }());
  EXPECT_EQ(run(pool.execute("DELETE FROM vn_users WHERE id=$1", "u1")), 1u);
  EXPECT_EQ(run(pool.fetch_one("SELECT COUNT(*) FROM vn_sessions")).get_i64(0), 0);
  EXPECT_EQ(run(pool.fetch_one("SELECT COUNT(*) FROM vn_bundles")).get_i64(0), 0);
  EXPECT_EQ(run(pool.fetch_one("SELECT COUNT(*) FROM vn_events")).get_i64(0), 1);
}

TEST_P(SchemaTest, NameKeyAndNonEmptyEmailAreUnique) {
  DbPool pool = open();
  const auto insert = [&](User u) -> std::optional<DbErrorKind> {
    try {
      run([&]() -> asio::awaitable<void> {
        Transaction tx = co_await pool.begin();
        co_await insert_user(tx, u);
        co_await tx.commit();
      }());
      return std::nullopt;
    } catch (const DbError& e) {
      return e.kind();
    }
  };
  EXPECT_EQ(insert(user("u1", "alice", "")), std::nullopt);
  EXPECT_EQ(insert(user("u2", "bob", "")), std::nullopt);
  EXPECT_EQ(insert(user("u3", "carol", "c@example.com")), std::nullopt);
  EXPECT_EQ(insert(user("u4", "dave", "c@example.com")), DbErrorKind::unique_violation);
  EXPECT_EQ(insert(user("u5", "alice", "")), DbErrorKind::unique_violation);
  EXPECT_EQ(insert(user("u1", "erin", "")), DbErrorKind::unique_violation);
  EXPECT_EQ(run(pool.fetch_one("SELECT COUNT(*) FROM vn_users")).get_i64(0), 3);
}

TEST_P(SchemaTest, SessionOfAnUnknownAccountViolatesTheForeignKey) {
  DbPool pool = open();
  try {
    run(pool.execute(
        "INSERT INTO vn_sessions(id,user_id,device_id,device_name,client_kind,token_hash,created,"
        "last_seen,expires) VALUES('s1','nobody','d','pc','cli','h',1,1,2)"));
    FAIL() << "inserted";
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind(), DbErrorKind::foreign_key_violation);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SchemaTest, VELNOR_BOTH_ENGINES);

TEST(SqliteSchemaTest, DataDirectoryWithSpecialCharactersIsUsedAsIs) {
  common::Runtime runtime(2);
  TestDatabase db(Engine::sqlite);
  const auto dir = db.root() / "a b#c?d%41e 中文" / "数据";
  DbPool pool = runtime.block_on(open_database(dir, config::Config{}));
  runtime.block_on(pool.close());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "sync.sqlite"));
  std::vector<std::string> top;
  for (const auto& entry : std::filesystem::directory_iterator(db.root())) {
    top.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(top, std::vector<std::string>{"a b#c?d%41e 中文"});
}

// The log is copied back into the database file while the pool stays open, in the pause
// after the statements rather than inside a commit: of 40 MiB stored, at most the last 1000
// pages of 16 KiB may still wait in the log.
TEST(SqliteSchemaTest, WriteAheadLogIsCopiedBackWhileThePoolStaysOpen) {
  common::Runtime runtime(2);
  TestDatabase db(Engine::sqlite);
  DbPool pool = runtime.block_on(open_database(db.data_dir(), db.config()));
  constexpr std::uintmax_t kMiB = 1 << 20;
  const std::string text(kMiB, 'a');
  runtime.block_on([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 40; ++i) {
      Transaction tx = co_await pool.begin();
      co_await tx.execute("INSERT INTO vn_meta(key,value) VALUES ($1,$2)", "k" + std::to_string(i),
                          text);
      co_await tx.commit();
    }
  }());
  const auto file = db.data_dir() / "sync.sqlite";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::file_size(file) < 24 * kMiB && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(std::filesystem::file_size(file), 24 * kMiB);
  runtime.block_on(pool.close());
}

TEST(SqliteSchemaTest, DatabaseUrlPercentEncodesEveryByteButLettersAndDigits) {
  EXPECT_EQ(sqlite_url("C:\\ProgramData\\VelNorSync\\sync.sqlite"),
            "sqlite:C%3A%5CProgramData%5CVelNorSync%5Csync%2Esqlite?mode=rwc");
  EXPECT_EQ(sqlite_url("/a b/中"), "sqlite:%2Fa%20b%2F%E4%B8%AD?mode=rwc");
}

// Every open (the server's start, a backup's pool, check, a second server) of a database whose
// schema is in place reads it and locks nothing that a request's write holds: it never waits
// for an uncommitted write, and so no write queues behind it.
TEST(PostgresSchemaTest, OpenWaitsForNoUncommittedWrite) {
  VELNOR_REQUIRE_PG();
  common::Runtime runtime(2);
  TestDatabase db(Engine::postgres);
  const auto open_and_close = [&] {
    DbPool pool = runtime.block_on(open_database(db.data_dir(), db.config()));
    runtime.block_on(pool.close());
  };
  open_and_close();
  db.exec(test::kTableWritesAccount);
  for (const test::TableWrite& write : test::table_writes()) {
    test::HeldTransaction held(db.url(), write.sql);
    EXPECT_FALSE(test::waits_behind(held, open_and_close))
        << "an uncommitted write of " << write.table;
  }
}

TEST(PostgresSchemaTest, UnreachableServerFailsTheOpenAfterTheDataDirectory) {
  common::Runtime runtime(2);
  TestDatabase db(Engine::sqlite);
  config::Config c;
  c.database = "postgres";
  c.database_url = "postgres://postgres@127.0.0.1:1/velnor";
  EXPECT_THROW(runtime.block_on(open_database(db.data_dir(), c)), DbError);
  EXPECT_TRUE(std::filesystem::is_directory(db.data_dir()));
}

}  // namespace
}  // namespace velnor::db
