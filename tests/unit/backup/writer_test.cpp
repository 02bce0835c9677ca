// The backup writer on both engines: file name and content, the round trip through restore
// into the other engine, and what a failure leaves in the backups folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "backup/commands.h"
#include "backup/listing.h"
#include "backup/writer.h"
#include "db/queries.h"
#include "db/schema.h"
#include "fixture.h"
#include "platform/file.h"
#include "security/base64.h"
#include "security/digest.h"
#include "security/random.h"
#include "security/text.h"
#include "support/held_transaction.h"
#include "support/pg.h"
#include "support/test_db.h"

namespace velnor::backup {
namespace {

using test::DbTest;
using test::Engine;
using test::TestDatabase;
using namespace backup::fixture;

// Sorted, because a directory iterator promises no order. A missing folder gives the same empty
// list as an empty one, so a test that expects no file passes in both cases.
std::vector<std::string> folder_names(const std::filesystem::path& data_dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(backups_dir(data_dir))) return names;
  for (const auto& e : std::filesystem::directory_iterator(backups_dir(data_dir))) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps one pool open on the test's database, both for filling the tables and for
// write_backup_file, which takes a pool from its caller.
class WriterTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    pool_ = run(db::open_database(db_->data_dir(), db_->config()));
  }
  void TearDown() override {
    // googletest runs TearDown even after a skip in SetUp, and then no pool was opened that could
    // be closed.
    if (!IsSkipped()) run(pool_.close());
  }

  // Fills the tables out of order on purpose: account 2 before 1, lexicon before config, event 2
  // before 1. A backup in the right order then owes it to the writer and not to the order of
  // insertion. Accounts go first because bundles refer to them.
  void populate() {
    run([](db::DbPool& pool) -> boost::asio::awaitable<void> {
      db::Transaction tx = co_await pool.begin();
      co_await db::insert_user(tx, make_user(2));
      co_await db::insert_user(tx, make_user(1, "admin"));
      for (const auto& ns : {"lexicon", "config"}) {
        const db::Bundle b = make_bundle(make_user(1), ns, 100);
        co_await tx.execute(
            "INSERT INTO vn_bundles(user_id,namespace,generation,body,byte_size,device_id,updated) "
            "VALUES($1,$2,$3,$4,$5,$6,$7)",
            b.user_id, b.namespace_, b.generation, b.body, b.byte_size, b.device_id, b.updated);
      }
      co_await db::insert_event(tx, make_event(2, 20));
      co_await db::insert_event(tx, make_event(1, 20));
      // A time before 1970, which has to sort ahead of the two events at 20.
      co_await db::insert_event(tx, make_event(3, -5));
      // A session that has not expired. It exists so that its absence from the backup means
      // something.
      co_await tx.execute(
          "INSERT INTO vn_sessions(id,user_id,device_id,device_name,client_kind,token_hash,created,"
          "last_seen,expires) VALUES('s','00000000-0000-4000-8000-000000000001','d','n','k','h',1,1,"
          "99999999999)");
      co_await tx.commit();
    }(pool_));
  }

  std::filesystem::path write() { return run(write_backup_file(pool_, db_->data_dir(), db_->config())); }

  db::DbPool pool_;
};

TEST_P(WriterTest, EmptyDatabaseGivesHeaderAndZeroEnd) {
  // Taken before the write, so the creation time in the header can be checked from below without
  // fixing the clock.
  const auto before = security::now_unix();
  const std::filesystem::path path = write();
  EXPECT_EQ(path.parent_path(), backups_dir(db_->data_dir()));
  EXPECT_TRUE(is_backup_name(path.filename().string()));
  EXPECT_EQ(folder_names(db_->data_dir()), std::vector<std::string>{path.filename().string()});
  const auto lines = read_backup_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  const Header header = std::get<Header>(Record::deserialize(lines[0]).value);
  EXPECT_EQ(header.format, 1u);
  EXPECT_GE(header.created, before);
  EXPECT_EQ(lines[1], "{\"type\":\"End\",\"data\":{\"users\":0,\"bundles\":0,\"events\":0}}\n");
  // Mode 0711: the owner has full access, while others can pass through the folder but not list
  // it. The mask removes bits beyond the nine permission bits before the comparison.
  EXPECT_EQ(std::filesystem::status(backups_dir(db_->data_dir())).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                std::filesystem::perms::others_exec);
  // Two backups in the same second get different names.
  EXPECT_NE(write(), path);
}

TEST_P(WriterTest, RecordsInOrderWithoutSessions) {
  populate();
  const auto lines = read_backup_lines(write());
  std::vector<Record> records;
  for (const auto& l : lines) records.push_back(Record::deserialize(l));
  // One header, two accounts, two bundles, three events and the End make nine. A session written
  // as a record would change this number.
  ASSERT_EQ(records.size(), 9u);
  EXPECT_EQ(std::get<db::User>(records[1].value), make_user(1, "admin"));
  EXPECT_EQ(std::get<db::User>(records[2].value), make_user(2));
  EXPECT_EQ(std::get<db::Bundle>(records[3].value).namespace_, "config");
  EXPECT_EQ(std::get<db::Bundle>(records[4].value), make_bundle(make_user(1), "lexicon", 100));
  // Events are ordered by time and then by id: event 3 at -5 leads, and events 1 and 2, both at
  // 20, follow by id although 2 was inserted first.
  EXPECT_EQ(std::get<db::Event>(records[5].value), make_event(3, -5));
  EXPECT_EQ(std::get<db::Event>(records[6].value), make_event(1, 20));
  EXPECT_EQ(std::get<db::Event>(records[7].value), make_event(2, 20));
  EXPECT_EQ(std::get<End>(records[8].value), (End{2, 2, 3}));
}

TEST_P(WriterTest, RoundTripIntoTheOtherEngine) {
  const Engine other = GetParam() == Engine::sqlite ? Engine::postgres : Engine::sqlite;
  // The fixture deals with the engine of the parameter only. When that is SQLite, the need for a
  // PostgreSQL server comes from this test and has to be declared here.
  if (other == Engine::postgres) VELNOR_REQUIRE_PG();
  populate();
  const std::filesystem::path path = write();
  TestDatabase target(other);
  ::setenv("VELNOR_TEST_RESTORE_URL", target.url().c_str(), 1);
  ::testing::internal::CaptureStdout();
  run(restore_command(target.data_dir(),
                      {path, other == Engine::postgres ? "postgres" : "sqlite",
                       "VELNOR_TEST_RESTORE_URL"}));
  ::testing::internal::GetCapturedStdout();
  // Neither engine promises a row order without ORDER BY, so each query sorts by columns that
  // settle it before the two results are compared.
  for (const char* sql : {"SELECT * FROM vn_users ORDER BY id",
                          "SELECT * FROM vn_bundles ORDER BY user_id,namespace",
                          "SELECT * FROM vn_events ORDER BY at,id"}) {
    EXPECT_EQ(target.query(sql), db_->query(sql)) << sql;
  }
  EXPECT_EQ(target.scalar("SELECT COUNT(*) FROM vn_sessions"), "0");
  // And back again: a backup of the restored instance has the same records.
  db::DbPool restored = run(db::open_database(target.data_dir(), target.config()));
  const auto again = run(write_backup_file(restored, target.data_dir(), target.config()));
  run(restored.close());
  auto first = read_backup_lines(path);
  auto second = read_backup_lines(again);
  // The first line carries the time of each backup and is left out. All the others, the End with
  // its counts included, must be identical.
  first.erase(first.begin());
  second.erase(second.begin());
  EXPECT_EQ(first, second);
}

TEST_P(WriterTest, PruningRunsAfterTheWrite) {
  config::Config config = db_->config();
  // The old file below is dated 1000 seconds after the start of 1970, far beyond a limit of one
  // day.
  config.backup_days = 1;
  std::filesystem::create_directories(backups_dir(db_->data_dir()));
  const std::string name = "vnsync-00000000-0000-4000-8000-000000000000.jsonl.gz";
  // The stream is a temporary and closes at the end of this statement. The file must be written
  // and closed before its time is set, because a later write would renew it.
  std::ofstream(backups_dir(db_->data_dir()) / name) << "old";
  const timespec times[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, (backups_dir(db_->data_dir()) / name).c_str(), times, 0);
  const auto path = run(write_backup_file(pool_, db_->data_dir(), config));
  EXPECT_EQ(folder_names(db_->data_dir()), std::vector<std::string>{path.filename().string()});
}

TEST_P(WriterTest, PruningFailureKeepsTheNewFile) {
  std::filesystem::create_directories(backups_dir(db_->data_dir()));
  const std::string name = "vnsync-00000000-0000-4000-8000-000000000000.jsonl.gz";
  std::ofstream(backups_dir(db_->data_dir()) / name) << "old";
  const timespec times[2] = {{-10, 0}, {-10, 0}};  // before 1970: the listing fails
  ::utimensat(AT_FDCWD, (backups_dir(db_->data_dir()) / name).c_str(), times, 0);
  // The error reaches the caller although the new backup is complete, so an exception from this
  // call does not mean that there is no new file.
  EXPECT_ANY_THROW(write());
  const auto names = folder_names(db_->data_dir());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    // The name must differ from the old one and be a proper backup name; a leftover under a
    // temporary name would not count as the kept backup.
    return n != name && is_backup_name(n);
  }));
}

TEST_P(WriterTest, WriteBackupOpensAndClosesItsOwnPool) {
  populate();
  const auto path = run(write_backup(db_->data_dir(), db_->config()));
  EXPECT_EQ(read_backup_lines(path).size(), 9u);
  // A database that cannot be opened: nothing is created in the folder.
  config::Config broken = db_->config();
  broken.database = "postgres";
  // Nothing is expected to listen on port 1, and the timeout of two seconds limits the wait should
  // the connection not be refused at once.
  broken.database_url = "postgres://127.0.0.1:1/none?connect_timeout=2";
  EXPECT_ANY_THROW(run(write_backup(db_->data_dir(), broken)));
  // The one file is the backup made at the start of the test; the failed call added none.
  EXPECT_EQ(folder_names(db_->data_dir()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, WriterTest, VELNOR_BOTH_ENGINES);

// A suite of its own, so that it can be instantiated for SQLite alone. It inherits the fixture but
// not the tests of WriterTest, which therefore do not run twice.
class SqliteWriterTest : public WriterTest {};

TEST_P(SqliteWriterTest, UndecodableRowLeavesNoFile) {
  populate();
  // SQLite can keep text in a column meant for numbers, which PostgreSQL would refuse. Account 2
  // comes after the admin in backup order, so the damaged row is not the first one.
  db_->exec("UPDATE vn_users SET created='soon' WHERE id='00000000-0000-4000-8000-000000000002'");
  EXPECT_ANY_THROW(write());
  EXPECT_TRUE(folder_names(db_->data_dir()).empty());
  // The snapshot transaction was rolled back: the pool serves the next statement.
  EXPECT_NO_THROW(run(pool_.execute("DELETE FROM vn_sessions")));
}

// The backup's own pool opens without the write lock: while another connection holds the
// lock (a long retention delete), the backup gets its snapshot and succeeds, without what that
// connection has not committed.
TEST_P(SqliteWriterTest, BackupNeedsNoWriteLock) {
  populate();
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2((db_->data_dir() / "sync.sqlite").c_str(), &writer,
                            SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  // Returns "ok" or SQLite's own message, so a failed assertion shows the reason. The message
  // buffer belongs to SQLite and is released here; freeing a null pointer does nothing.
  const auto exec = [&](const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(writer, sql, nullptr, nullptr, &err);
    const std::string message = err != nullptr ? err : "";
    sqlite3_free(err);
    return rc == SQLITE_OK ? std::string("ok") : message;
  };
  // Takes the write lock at once, where a plain BEGIN would wait for the first write.
  ASSERT_EQ(exec("BEGIN IMMEDIATE"), "ok");
  ASSERT_EQ(exec("DELETE FROM vn_events"), "ok");
  std::optional<std::filesystem::path> path;
  // A failure here is only recorded, so that the rollback and the close below still run. The path
  // stays empty in that case and is checked after them.
  EXPECT_NO_THROW(path = run(write_backup(db_->data_dir(), db_->config())));
  EXPECT_EQ(exec("ROLLBACK"), "ok");
  sqlite3_close(writer);
  ASSERT_TRUE(path);
  const auto lines = read_backup_lines(*path);
  ASSERT_EQ(lines.size(), 9u);
  // All three events are counted although the other connection had already deleted them in its
  // open transaction.
  EXPECT_EQ(std::get<End>(Record::deserialize(lines[8]).value), (End{2, 2, 3}));
}

// The disk's answer to every write-back call of the test below; counts the calls.
std::atomic<int> write_back_errno{0};
// Read after the backup to prove that the replacement was reached. Atomic, like the error number,
// so the calls need not come from the test's own thread.
std::atomic<int> write_back_calls{0};

// Follows the convention of a system call: -1 as the result and the reason in errno. Because errno
// belongs to the calling thread, it has to be set inside the call and not by the test.
int failing_write_back(int, std::int64_t, std::int64_t, unsigned) {
  ++write_back_calls;
  errno = write_back_errno;
  return -1;
}

// Puts the system's call back however the test ends.
struct FailingWriteBack {
  // The error and the counter are set before the replacement is installed, so no call can see the
  // values of the previous case.
  explicit FailingWriteBack(int err) {
    write_back_errno = err;
    write_back_calls = 0;
    platform::set_sync_file_range(failing_write_back);
  }
  ~FailingWriteBack() { platform::set_sync_file_range(nullptr); }
  // Not copyable, since the destructor of a copy would put the system's call back while the
  // original is still in use.
  FailingWriteBack(const FailingWriteBack&) = delete;
  FailingWriteBack& operator=(const FailingWriteBack&) = delete;
};

// The kernel reports a write-back error once, to the first call that waits for it: the final
// flush of the same file then succeeds. A failure of the write-behind is the backup's failure,
// with no file left; a file system that has no such call gives a complete backup.
TEST_P(SqliteWriterTest, WriteBehindFailureFailsTheBackup) {
  populate();
  // Random ciphertext, so that the compressed file passes a write-behind step.
  run([](db::DbPool& pool) -> boost::asio::awaitable<void> {
    db::Transaction tx = co_await pool.begin();
    for (int i = 0; i < 3; ++i) {
      // Each 4 MiB of random bytes become 5592408 characters of base64. Compression can win back
      // little more than the base64 overhead, so each bundle still adds about 4 MiB to the file.
      const std::string cipher = security::random_bytes(std::size_t{4} << 20);
      db::Bundle b = make_bundle(make_user(2), fmt::format("big{}", i));
      b.body = fmt::format(
          R"({{"format_version":1,"nonce":"AAAAAAAAAAAAAAAA","ciphertext":"{}","sha256":"{}"}})",
          security::encode_base64(cipher), security::sha256_hex(cipher));
      // Size and digest refer to the raw ciphertext and not to its longer base64 form.
      b.byte_size = static_cast<std::int64_t>(cipher.size());
      co_await tx.execute(
          "INSERT INTO vn_bundles(user_id,namespace,generation,body,byte_size,device_id,updated) "
          "VALUES($1,$2,$3,$4,$5,$6,$7)",
          b.user_id, b.namespace_, b.generation, b.body, b.byte_size, b.device_id, b.updated);
    }
    co_await tx.commit();
  }(pool_));

  // The first two are real disk errors and must surface with their own number. The other four say
  // that the call is not available or does not suit the file, so the backup has to carry on
  // without it.
  const struct {
    int err;
    bool fails;
  } cases[] = {{EIO, true},     {ENOSPC, true},  {ENOSYS, false},
               {EINVAL, false}, {ESPIPE, false}, {EOPNOTSUPP, false}};
  for (const auto& c : cases) {
    const std::string name = std::error_code(c.err, std::system_category()).message();
    std::optional<std::filesystem::path> path;
    {
      // Lives only in this block, so the system's call is back before the finished file is read
      // and removed.
      FailingWriteBack disk(c.err);
      if (c.fails) {
        try {
          write();
          ADD_FAILURE() << name << ": no error";
        } catch (const std::system_error& e) {
          EXPECT_EQ(e.code().value(), c.err) << name;
        }
      } else {
        EXPECT_NO_THROW(path = write()) << name;
      }
      // Without a single call the accepted cases would prove nothing, for instance if the file
      // became too small to reach a write-behind step.
      EXPECT_GT(write_back_calls, 0) << name << ": the backup never wrote back";
    }
    if (c.fails) {
      EXPECT_TRUE(folder_names(db_->data_dir()).empty()) << name;
      continue;
    }
    ASSERT_TRUE(path) << name;
    const auto lines = read_backup_lines(*path);
    // The nine lines of the populated database and the three large bundles, which also raise the
    // bundle count in the End from 2 to 5.
    ASSERT_EQ(lines.size(), 12u) << name;
    EXPECT_EQ(std::get<End>(Record::deserialize(lines.back()).value), (End{2, 5, 3})) << name;
    // Leaves the folder empty for the next case, so the check for leftovers does not depend on the
    // order of the cases.
    std::filesystem::remove(*path);
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SqliteWriterTest, ::testing::Values(Engine::sqlite),
                         test::engine_label);

// A backup's own pool and its snapshot read past uncommitted writes: a backup neither waits
// for a long upload nor makes requests wait behind it.
TEST(PostgresWriterTest, BackupWaitsForNoUncommittedWrite) {
  VELNOR_REQUIRE_PG();
  common::Runtime runtime(2);
  TestDatabase db(Engine::postgres);
  db::DbPool pool = runtime.block_on(db::open_database(db.data_dir(), db.config()));
  runtime.block_on(pool.close());
  db.exec(test::kTableWritesAccount);
  for (const test::TableWrite& write : test::table_writes()) {
    // Keeps the write open in its own transaction until the end of this round, so the backup below
    // runs while the change is uncommitted.
    test::HeldTransaction held(db.url(), write.sql);
    std::filesystem::path path;
    // The backup runs inside the callback, and path is filled from there. The expectation is that
    // it finishes without queuing behind the held transaction.
    EXPECT_FALSE(test::waits_behind(
        held, [&] { path = runtime.block_on(write_backup(db.data_dir(), db.config())); }))
        << "an uncommitted write of " << write.table;
    const auto lines = read_backup_lines(path);
    ASSERT_EQ(lines.size(), 3u) << write.table;
    // Header, one account and End in every round: the held write does not show in its own round,
    // and none of the earlier ones may have been committed.
    EXPECT_EQ(std::get<End>(Record::deserialize(lines[2]).value), (End{1, 0, 0})) << write.table;
  }
}

}  // namespace
}  // namespace velnor::backup
