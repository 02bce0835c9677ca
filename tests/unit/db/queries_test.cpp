// The shared queries on both engines, and how concurrent writers meet: a PostgreSQL row lock,
// SQLite's busy timeout between two pools on one file.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "db/error.h"
#include "db/queries.h"
#include "db/schema.h"
#include "support/test_db.h"

namespace velnor::db {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velnor::test::DbTest;
using velnor::test::Engine;

class QueriesTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (!db_) return;  // skipped, or failed without a test server
    pool_ = run(open_database(db_->data_dir(), db_->config()));
    run([&]() -> asio::awaitable<void> {
      Transaction tx = co_await pool_.begin();
      co_await insert_user(tx, alice());
      co_await tx.commit();
    }());
  }
  void TearDown() override {
    if (db_) run(pool_.close());
  }

  static User alice() {
    return User{.id = "0b6c1e5e-3d0b-4d6e-9a57-1d2f3c4b5a69", .name = "Alice", .name_key = "alice",
                .email = "", .pass = "$argon2id$v=19$x", .role = "user", .status = "active",
                .created = 1700000000, .envelope = ""};
  }

  std::int64_t revision() {
    return run(pool_.fetch_one("SELECT revision FROM vn_users WHERE id=$1", alice().id))
        .get_i64("revision");
  }

  DbPool pool_;
};

TEST_P(QueriesTest, InsertUserStoresEveryFieldAsGiven) {
  const User stored = User::from_row(run(pool_.fetch_one("SELECT * FROM vn_users")));
  EXPECT_EQ(stored, alice());
  EXPECT_EQ(db_->scalar("SELECT envelope FROM vn_users"), "");
}

TEST_P(QueriesTest, InsertEventStoresEveryFieldAsGiven) {
  const Event with_ip = Event::with_source_ip("u", "d", "upload", "skins", 200, 3, 40, "x", "10.0.0.1");
  const Event without = Event::create("u", "d", "login", "", 401, 0, 0, "");
  run([&]() -> asio::awaitable<void> {
    Transaction tx = co_await pool_.begin();
    co_await insert_event(tx, with_ip);
    co_await insert_event(tx, without);
    co_await tx.commit();
  }());
  const auto rows = run(pool_.fetch_all("SELECT * FROM vn_events ORDER BY status"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Event::from_row(rows[0]), with_ip);
  EXPECT_EQ(Event::from_row(rows[1]), without);
  EXPECT_EQ(db_->scalar("SELECT source_ip FROM vn_events WHERE status=401"), "");
}

TEST_P(QueriesTest, LockingTwiceInOneTransactionRaisesTheRevisionByTwo) {
  const User second = run([&]() -> asio::awaitable<User> {
    Transaction tx = co_await pool_.begin();
    co_await lock_user_row(tx, alice().id);
    User u = co_await lock_user_row(tx, alice().id);
    co_await tx.commit();
    co_return u;
  }());
  EXPECT_EQ(second.revision, 2);
  EXPECT_EQ(revision(), 2);
}

TEST_P(QueriesTest, LockingAMissingAccountIsNoRowAndChangesNothing) {
  run(pool_.execute("DELETE FROM vn_users WHERE id=$1", alice().id));
  const auto kind = run([&]() -> asio::awaitable<DbErrorKind> {
    Transaction tx = co_await pool_.begin();
    try {
      co_await lock_user_row(tx, alice().id);
    } catch (const DbError& e) {
      co_return e.kind();
    }
    co_return DbErrorKind::other;
  }());
  EXPECT_EQ(kind, DbErrorKind::no_row);
}

TEST_P(QueriesTest, DuplicateNameKeyLeavesNoRowAfterRollback) {
  User twin = alice();
  twin.id = "1b6c1e5e-3d0b-4d6e-9a57-1d2f3c4b5a69";
  const auto kind = run([&]() -> asio::awaitable<DbErrorKind> {
    Transaction tx = co_await pool_.begin();
    try {
      co_await insert_user(tx, twin);
    } catch (const DbError& e) {
      co_return e.kind();
    }
    co_return DbErrorKind::other;
  }());
  EXPECT_EQ(kind, DbErrorKind::unique_violation);
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM vn_users"), "1");
}

INSTANTIATE_TEST_SUITE_P(Engines, QueriesTest, VELNOR_BOTH_ENGINES);

class PostgresLockTest : public QueriesTest {};

TEST_P(PostgresLockTest, SecondTransactionWaitsForTheLockedRow) {
  std::promise<void> locked;
  std::promise<void> release;
  auto first = asio::co_spawn(
      runtime_.executor(),
      [&]() -> asio::awaitable<void> {
        Transaction tx = co_await pool_.begin();
        co_await lock_user_row(tx, alice().id);
        locked.set_value();
        release.get_future().wait();  // blocks one runtime thread on purpose
        co_await tx.commit();
      },
      asio::use_future);
  locked.get_future().wait();
  auto second = asio::co_spawn(
      runtime_.executor(),
      [&]() -> asio::awaitable<User> {
        Transaction tx = co_await pool_.begin();
        User u = co_await lock_user_row(tx, alice().id);
        co_await tx.commit();
        co_return u;
      },
      asio::use_future);
  // The server shows the second backend waiting on a lock before the first commits.
  for (;;) {
    const std::string waiting = db_->scalar(
        "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type='Lock' AND query LIKE "
        "'UPDATE vn_users%'");
    if (waiting == "1") break;
    ASSERT_NE(second.wait_for(10ms), std::future_status::ready) << "second did not wait";
  }
  release.set_value();
  first.get();
  EXPECT_EQ(second.get().revision, 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, PostgresLockTest,
                         ::testing::Values(Engine::postgres), velnor::test::engine_label);

class SqliteBusyTest : public QueriesTest {
 protected:
  // Holds the write lock through pool_ until `release` is set, while `second` writes.
  template <class Second>
  void while_locked(Second second) {
    std::promise<void> locked;
    std::promise<void> release;
    auto first = asio::co_spawn(
        runtime_.executor(),
        [&]() -> asio::awaitable<void> {
          Transaction tx = co_await pool_.begin();
          co_await lock_user_row(tx, alice().id);
          locked.set_value();
          release.get_future().wait();
          co_await tx.commit();
        },
        asio::use_future);
    locked.get_future().wait();
    second(release);
    first.get();
  }
};

TEST_P(SqliteBusyTest, SecondPoolWaitsForTheWriteLock) {
  DbPool other = run(open_database(db_->data_dir(), db_->config()));
  while_locked([&](std::promise<void>& release) {
    auto write = asio::co_spawn(
        runtime_.executor(),
        [&]() -> asio::awaitable<User> {
          Transaction tx = co_await other.begin();
          User u = co_await lock_user_row(tx, alice().id);
          co_await tx.commit();
          co_return u;
        },
        asio::use_future);
    // Without the busy timeout the write would fail at once; give it time to start waiting.
    std::this_thread::sleep_for(300ms);
    release.set_value();
    EXPECT_EQ(write.get().revision, 2);
  });
  run(other.close());
}

TEST_P(SqliteBusyTest, WriteThatOutwaitsTheBusyTimeoutFailsAsBusy) {
  PoolOptions o;
  o.url = db_->url();
  o.after_connect = [](Connection& c) -> asio::awaitable<void> {
    co_await c.execute("PRAGMA busy_timeout=50");
  };
  DbPool other = run(DbPool::open(std::move(o)));
  while_locked([&](std::promise<void>& release) {
    try {
      run(other.execute("UPDATE vn_users SET revision=revision+1"));
      ADD_FAILURE() << "wrote";
    } catch (const DbError& e) {
      EXPECT_EQ(e.kind(), DbErrorKind::busy);
      EXPECT_EQ(std::string(e.what()), "database is locked");
    }
    release.set_value();
  });
  run(other.close());
}

INSTANTIATE_TEST_SUITE_P(Engines, SqliteBusyTest, ::testing::Values(Engine::sqlite),
                         velnor::test::engine_label);

}  // namespace
}  // namespace velnor::db
