// The restore command on both engines: what a valid backup becomes, and every refusal, after
// which no row of the backup may remain and config.json must be absent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "backup/commands.h"
#include "backup/writer.h"
#include "common/error.h"
#include "config/files.h"
#include "db/schema.h"
#include "fixture.h"
#include "support/test_db.h"

namespace velnor::backup {
namespace {

using test::DbTest;
using test::Engine;
using namespace backup::fixture;

// Fixture for tests that restore into the database `db_` points to. The parameter picks the
// engine, and file_ lies in db_->root(), so clearing data_dir() for a second attempt is separate
// from preparing the input.
class RestoreTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be checked
    // again here before db_ is used.
    if (IsSkipped()) return;
    file_ = db_->root() / "in.jsonl.gz";
    ::setenv(kUrlVariable, db_->url().c_str(), 1);
  }

  // Runs restore; returns its standard output.
  std::string restore(const std::filesystem::path& file) {
    // The options carry the name of the environment variable and not the URL itself. SetUp has
    // stored the URL of the current test's database under that name.
    RestoreOptions options{file, GetParam() == Engine::postgres ? "postgres" : "sqlite",
                           kUrlVariable};
    ::testing::internal::CaptureStdout();
    // googletest allows one stdout capture at a time and aborts on a second. A refused restore
    // therefore has to end its capture before the exception travels on, or the next call of
    // restore() would bring down the test program.
    try {
      run(restore_command(db_->data_dir(), options));
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return ::testing::internal::GetCapturedStdout();
  }

  // The error chain of a refused restore of `lines`, outermost first, joined by " / ".
  std::string refusal(const std::vector<std::string>& lines) {
    // Overwrites file_, so one test can try many backups in turn against the same target.
    write_gzip(file_, lines);
    try {
      restore(file_);
    } catch (const std::exception& e) {
      // The outermost message comes first without a separator. A parse fault thus reads "备份记录损坏 /
      // EOF while parsing…", and an error without a cause is a single message with no slash.
      std::string text;
      for (const auto& m : common::error_chain(e)) text += (text.empty() ? "" : " / ") + m;
      return text;
    }
    // Returned in place of a chain when the restore went through. Callers that compare only a
    // prefix must test for this value themselves.
    return "no error";
  }

  // The result is text, so it is compared with "0" or "12" and not with a number. The table name
  // is pasted into the statement and has to be a literal from the test.
  std::string count(const std::string& table) { return db_->scalar("SELECT COUNT(*) FROM " + table); }

  void expect_nothing_restored() {
    EXPECT_EQ(count("vn_users"), "0");
    EXPECT_EQ(count("vn_bundles"), "0");
    EXPECT_EQ(count("vn_events"), "0");
    EXPECT_FALSE(std::filesystem::exists(db_->data_dir() / "config.json"));
  }

  // Set with overwrite on in each SetUp, so a value left in the process by an earlier test is
  // replaced before restore reads it.
  static constexpr const char* kUrlVariable = "VELNOR_TEST_RESTORE_URL";
  std::filesystem::path file_;
};

const db::User kAdmin = make_user(1, "admin");
const db::User kMember = make_user(2);

// The good case that the refusals below are measured against: three accounts, two bundles and two
// events, one of them given an account explicitly.
TEST_P(RestoreTest, ValidBackupIsLoadedAndConfigWritten) {
  // An id in braces with a capital hex digit is still a valid UUID. The query further down looks
  // for exactly this spelling, so restore must store the id as the backup has it and not in a
  // normalized form.
  db::User upper = make_user(3);
  upper.id = "{00000000-0000-4000-8000-00000000000A}";
  std::vector<std::string> lines = backup_lines(
      {{kAdmin}, {kMember}, {upper}, {make_bundle(kAdmin, "skins")},
       {make_bundle(kMember, "lexicon", 10)}, {make_event(1, 5, kAdmin.id)}, {make_event(2, 4)}});
  // Lines may end in CRLF; the last needs no line feed.
  lines[1].insert(lines[1].size() - 1, "\r");
  lines.back().pop_back();
  write_gzip(file_, lines);
  EXPECT_EQ(restore(file_),
            "恢复完成：{\"bundles\":2,\"events\":2,\"users\":3}。登录令牌不恢复；启动后用原管理员密码登录。\n");
  EXPECT_EQ(count("vn_users"), "3");
  EXPECT_EQ(count("vn_bundles"), "2");
  EXPECT_EQ(count("vn_events"), "2");
  EXPECT_EQ(count("vn_sessions"), "0");
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM vn_users WHERE id='" + upper.id + "'"), "1");
  // Reads the configuration back through the normal loader, which shows that the file restore
  // wrote is usable and names the engine and URL taken from the options.
  const config::Config saved = config::load_config(db_->data_dir());
  EXPECT_EQ(saved.database, GetParam() == Engine::postgres ? "postgres" : "sqlite");
  EXPECT_EQ(saved.database_url, db_->url());
  // A second restore into the same target is refused before anything is opened.
  EXPECT_EQ(refusal(lines), "请选择新的数据目录；恢复不会覆盖已有实例");
}

struct RefusalCase {
  const char* what;
  std::vector<std::string> lines;
  std::string chain;  // a prefix of the error chain
};

// Each case starts from a backup that would be accepted and breaks one thing, so that the expected
// message can be tied to one check. Header takes the format and the creation time; End takes the
// counts of users, bundles and events, so {1, 0, 0} matches a backup of one admin.
std::vector<RefusalCase> refusal_cases() {
  const std::string header = record_line({Header{1, 0}});
  const std::string admin = record_line({kAdmin});
  const std::string end1 = record_line({End{1, 0, 0}});
  const auto with_user = [](db::User u) { return backup_lines({{u}}); };
  db::User capital = kAdmin;
  capital.role = "Admin";
  db::User key = kAdmin;
  key.name_key = "User1";
  db::User status = kAdmin;
  status.status = "disabled";
  db::User pass = kAdmin;
  pass.pass = "plain";
  // Valid JSON without the needed field, while the "{" below does not parse at all. The two must
  // end in different messages.
  db::User envelope = kAdmin;
  envelope.envelope = "{}";
  db::User bad_json = kAdmin;
  bad_json.envelope = "{";
  db::User bad_id = kAdmin;
  bad_id.id = "not-a-uuid";
  db::User bad_name = kAdmin;
  bad_name.name = "x";
  // Name and key are shortened together, so they still agree and the length rule of 2 to 20
  // characters is the one that refuses the account.
  bad_name.name_key = "x";
  db::Bundle zero = make_bundle(kAdmin, "skins");
  zero.generation = 0;
  db::Bundle size = make_bundle(kAdmin, "skins");
  size.byte_size = 4;
  db::Bundle ns = make_bundle(kAdmin, "skins");
  ns.namespace_ = "other";
  db::Bundle digest = make_bundle(kAdmin, "config");
  // The body is well formed, but "00" has two hex digits where a SHA-256 has 64, so the digest
  // cannot match whatever the ciphertext is.
  digest.body = R"({"format_version":1,"nonce":"AAAAAAAAAAAAAAAA","ciphertext":"YWFh","sha256":"00"})";
  std::vector<std::string> extra = backup_lines({{kAdmin}});
  // The added line is a valid record and is refused as an extra one. The blank line added below
  // fails as a parse error instead, so what follows the End is still parsed.
  extra.push_back(header);
  std::vector<std::string> blank_after_end = backup_lines({{kAdmin}});
  blank_after_end.push_back("\n");
  // An empty file, a missing End and a backup without an active admin share one message. The last
  // two cases expect an empty prefix, which fits any chain: those faults come from the database,
  // whose wording depends on the engine.
  return {
      {"empty file", {}, "备份不完整或没有有效管理员"},
      {"no End", {header, admin}, "备份不完整或没有有效管理员"},
      {"only Header and End", backup_lines({}), "备份不完整或没有有效管理员"},
      {"locked admin only", with_user(make_user(1, "admin", "locked")), "备份不完整或没有有效管理员"},
      {"user before header", {admin, header, end1}, "备份版本或记录顺序错误"},
      {"format 2", {record_line({Header{2, 0}}), admin, end1}, "备份版本或记录顺序错误"},
      {"second header", {header, header, admin, end1}, "备份版本或记录顺序错误"},
      {"blank line", {header, "\n", admin, end1}, "备份记录损坏 / EOF while parsing a value at line 2 column 0"},
      {"blank line after End", blank_after_end, "备份记录损坏 / EOF while parsing a value"},
      {"record after End", extra, "备份结束标记之后有额外记录"},
      {"not JSON", {header, "{\"type\":\"User\",\"data\":{\n"}, "备份记录损坏 / EOF while parsing an object"},
      {"capital role", with_user(capital), "账号记录无效"},
      {"name_key not lower-cased", with_user(key), "账号记录无效"},
      {"unknown status", with_user(status), "账号记录无效"},
      {"pass not PHC", with_user(pass), "密码摘要格式无效"},
      {"envelope without nonce", with_user(envelope), "缺少 nonce"},
      {"envelope not JSON", with_user(bad_json), "EOF while parsing an object"},
      {"id not a UUID", with_user(bad_id), "invalid UUID"},
      {"name too short", with_user(bad_name), "用户名须为 2–20 位中文、字母、数字或下划线"},
      {"generation 0", backup_lines({{kAdmin}, {zero}}), "备份同步包元数据错误"},
      {"byte_size off by one", backup_lines({{kAdmin}, {size}}), "备份同步包元数据错误"},
      {"unknown namespace", backup_lines({{kAdmin}, {ns}}), "备份命名空间无效"},
      {"wrong digest", backup_lines({{kAdmin}, {digest}}), "同步包 SHA-256 不一致"},
      {"count one higher", {header, admin, record_line({End{2, 0, 0}})}, "备份记录计数不一致"},
      {"duplicate id", backup_lines({{kAdmin}, {kAdmin}}), ""},
      {"bundle before its account", backup_lines({{make_bundle(kMember, "skins")}, {kAdmin}}), ""},
  };
}

TEST_P(RestoreTest, RefusedBackupsLeaveNoRows) {
  // All cases run against the same database. The check after each one also guarantees that the
  // next case starts from an empty target and is not refused for leftovers of the one before.
  for (const auto& c : refusal_cases()) {
    const std::string chain = refusal(c.lines);
    // Needed beside the prefix check, because "no error" also starts with the empty prefix of the
    // cases that leave the message open.
    EXPECT_NE(chain, "no error") << c.what;
    EXPECT_TRUE(chain.starts_with(c.chain)) << c.what << ": " << chain;
    expect_nothing_restored();
  }
}

// A mistyped file name must not use up the target: whatever the failed attempt created in the data
// directory may not stop the second attempt in the same place.
TEST_P(RestoreTest, WrongPathFailsAfterTheDatabaseAndARetrySucceeds) {
  EXPECT_ANY_THROW(restore(db_->root() / "absent.gz"));
  expect_nothing_restored();
  write_gzip(file_, backup_lines({{kAdmin}}));
  EXPECT_NO_THROW(restore(file_));
  EXPECT_EQ(count("vn_users"), "1");
}

TEST_P(RestoreTest, NonEmptyDatabaseIsRefused) {
  write_gzip(file_, backup_lines({{kAdmin}}));
  restore(file_);
  // With config.json present, restore would stop at its check for an existing instance. Removing
  // the file lets it get as far as the check that the database holds no rows.
  std::filesystem::remove(db_->data_dir() / "config.json");
  EXPECT_EQ(refusal(backup_lines({{kMember}})),
            "恢复目标必须为空数据库；请使用新的数据目录或新的 PostgreSQL 数据库");
  // Still the one account of the first restore: the refused backup neither added its own account
  // nor cleared the existing one.
  EXPECT_EQ(count("vn_users"), "1");
}

// Records in the writer's order: more events than several of the restore's batches hold, and
// bundles from a few bytes to `large` (several MiB), so that batches end on their count and on
// their size.
std::vector<Record> many_records(std::size_t large = std::size_t{4} << 20) {
  std::vector<Record> records;
  std::vector<db::User> users;
  for (int n = 1; n <= 12; ++n) users.push_back(make_user(n, n == 1 ? "admin" : "user"));
  for (const auto& u : users) records.push_back({u});
  std::size_t i = 0;
  // Accounts by number, and within each the namespaces in alphabetical order. Another order would
  // still restore, but the line by line comparison with a new backup would fail.
  for (const auto& u : users) {
    for (const char* ns : {"config", "lexicon", "skins"}) {
      // The index i runs from 0 to 35. The remainder 3 picks 3, 10, 17, 24 and 31, so five bundles
      // are large, each of a different size. The others grow from 1 byte at i = 0 over 978 at i =
      // 1 to 34196 at i = 35.
      const std::size_t size = i % 7 == 3 ? large + i : 1 + i * 977 % 40000;
      db::Bundle b = make_bundle(u, ns, size);
      // Starts at 1, since restore refuses generation 0.
      b.generation = static_cast<std::int64_t>(i + 1);
      records.push_back({b});
      ++i;
    }
  }
  for (int n = 1; n <= 5000; ++n) {
    // Integer division gives up to three events the same time: n = 3, 4 and 5 all get 1. Their
    // order then rests on the id, which the comparison with a new backup tests as well. The
    // accounts take turns through the remainder.
    records.push_back({make_event(n, n / 3, users[static_cast<std::size_t>(n) % users.size()].id)});
  }
  return records;
}

TEST_P(RestoreTest, ManyRecordsComeBackRowForRow) {
  const std::vector<std::string> lines = backup_lines(many_records());
  write_gzip(file_, lines);
  EXPECT_EQ(restore(file_),
            "恢复完成：{\"bundles\":36,\"events\":5000,\"users\":12}。登录令牌不恢复；启动后用原管理员密码登录。\n");
  EXPECT_EQ(count("vn_users"), "12");
  EXPECT_EQ(count("vn_bundles"), "36");
  EXPECT_EQ(count("vn_events"), "5000");
  // A backup of what was restored holds the same lines.
  db::DbPool pool = run(db::open_database(db_->data_dir(), config::load_config(db_->data_dir())));
  const auto again = run(write_backup_file(pool, db_->data_dir(), config::load_config(db_->data_dir())));
  run(pool.close());
  std::vector<std::string> back = read_backup_lines(again);
  std::vector<std::string> expected = lines;
  // The header holds the time of the backup and differs between the two files, so it is dropped
  // from both before comparing.
  back.erase(back.begin());
  expected.erase(expected.begin());
  ASSERT_EQ(back.size(), expected.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    // Compared as a plain condition because EXPECT_EQ would print both lines on a mismatch, and
    // some are several MiB long. The 2 makes up for the dropped header and for counting from 1.
    ASSERT_TRUE(back[i] == expected[i]) << "line " << i + 2;
  }
}

// A fault past several batches already sent to the database leaves nothing behind, and the
// first fault in file order is the one reported, whatever follows it in the same batch.
TEST_P(RestoreTest, LateFaultsLeaveNoRows) {
  // Both engines must report the same fault, but each in its own words, so the expected texts are
  // chosen once here.
  const bool sqlite = GetParam() == Engine::sqlite;
  const std::string duplicate_event =
      sqlite ? "UNIQUE constraint failed: vn_events.id"
             : "duplicate key value violates unique constraint \"vn_events_pkey\"";
  const std::string no_account =
      sqlite ? "FOREIGN KEY constraint failed"
             : "insert or update on table \"vn_bundles\" violates foreign key constraint "
               "\"vn_bundles_user_id_fkey\"";
  // Batches that end on their count are enough here.
  const std::vector<Record> records = many_records(40000);
  // The 4000th event again, a bundle of an account the backup lacks, a user the checks refuse.
  const std::string again = record_line(records[12 + 36 + 3999]);
  const std::string orphan = record_line({make_bundle(make_user(77), "skins")});
  db::User capital = make_user(99);
  capital.role = "Admin";
  const std::string refused = record_line({capital});
  // Ten valid events with numbers above the 5000 already used. They clash with nothing and only
  // put some distance between two faults.
  const std::string more_events = [&] {
    std::string lines;
    for (int n = 6001; n <= 6010; ++n) lines += record_line({make_event(n, 9000)});
    return lines;
  }();
  struct Case {
    const char* what;
    std::vector<std::string> late;  // lines put just before the End
    std::string chain;
  };
  // The pairs appear in both orders, so neither kind of fault can win by its nature. In the two
  // cases where a duplicate precedes a refused or damaged line, the second fault can be found
  // without asking the database, yet the duplicate must still be the one reported.
  const Case cases[] = {
      {"duplicate event", {again}, duplicate_event},
      {"bundle without its account", {orphan}, no_account},
      {"duplicate, then a foreign-key fault", {again, more_events, orphan}, duplicate_event},
      {"foreign-key fault, then a duplicate", {orphan, more_events, again}, no_account},
      {"duplicate, then a refused user", {again, refused}, duplicate_event},
      {"duplicate, then a damaged line", {again, more_events, "{\n"}, duplicate_event},
      {"refused user", {refused}, "账号记录无效"},
      {"damaged line", {more_events, "{\n"}, "备份记录损坏 / EOF while parsing an object at line 2 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines = backup_lines(records);
    // The End keeps the counts of `records` and no longer matches the lines before it. Each case
    // therefore also requires that the late fault is reported before the counts are compared.
    lines.insert(lines.end() - 1, c.late.begin(), c.late.end());
    // The whole chain is compared here, not a prefix, so a second message appended to the first
    // fault would fail the test.
    EXPECT_EQ(refusal(lines), c.chain);
    expect_nothing_restored();
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, RestoreTest, VELNOR_BOTH_ENGINES);

// The limits do not depend on the engine.
class RestoreLimitTest : public RestoreTest {};

TEST_P(RestoreLimitTest, LineLimitIsJustUnder72MiB) {
  // 72 times 1048576 bytes, 75497472 in all. A line of one byte less is accepted and a line of
  // exactly this length is refused.
  constexpr std::size_t kLimit = 0x4800000;
  // Builds an event line of an exact length, line feed included. It measures the line with an
  // empty detail and fills up the rest with 'x', which JSON writes as one byte: a bare line of 200
  // bytes needs 800 of them to reach 1000.
  const auto event_line = [](std::size_t length) {
    db::Event e = make_event(9, 1);
    e.detail.clear();
    const std::size_t bare = record_line({e}).size();
    e.detail.assign(length - bare, 'x');
    return record_line({e});
  };
  const std::string fits = event_line(kLimit - 1);
  ASSERT_EQ(fits.size(), kLimit - 1);
  const std::string header = record_line({Header{1, 0}});
  const std::string admin = record_line({kAdmin});
  write_gzip(file_, {header, admin, fits, record_line({End{1, 0, 1}})});
  EXPECT_NO_THROW(restore(file_));
  EXPECT_EQ(count("vn_events"), "1");

  // The accepted restore left an instance here. Without the removal the second attempt would be
  // refused for the existing data directory before its long line is read.
  std::filesystem::remove_all(db_->data_dir());
  EXPECT_EQ(refusal({header, admin, event_line(kLimit), record_line({End{1, 0, 1}})}),
            "备份超过恢复大小上限");
  expect_nothing_restored();
}

INSTANTIATE_TEST_SUITE_P(Sqlite, RestoreLimitTest, ::testing::Values(Engine::sqlite),
                         test::engine_label);

}  // namespace
}  // namespace velnor::backup
