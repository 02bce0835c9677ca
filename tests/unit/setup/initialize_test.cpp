// The two-phase initialisation and its resumption at start, on both engines.
#include "setup/initialize.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/files.h"
#include "db/schema.h"
#include "setup/pending.h"
#include "support/test_db.h"

namespace velnor::setup {
namespace {

namespace fs = std::filesystem;
using test::DbTest;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent directory first, since some tests place a file before anything else has made
// the data directory. The temporary stream is flushed and closed at the end of the statement, so
// the code under test sees the full text.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Drives the two phases from outside: a test puts a config file, a pending file or a marker row in
// place, runs initialisation or resumption, then looks at which files and rows remain. The marker
// links the two sides, because a pending file is completed when its marker equals the one stored
// in vn_meta.
class Initialization : public DbTest {
 protected:
  fs::path dir() const { return db_->data_dir(); }
  fs::path pending_path() const { return dir() / kPendingFileName; }
  bool has_config() const { return fs::exists(dir() / "config.json"); }

  // Runs initialize_instance; the error's text, or empty on success.
  std::string initialize(const std::string& name, const std::string& password) {
    // Errors come back as text so that a test can compare the exact message and then go on to
    // inspect what was left behind.
    try {
      run(initialize_instance(dir(), db_->config(), {{"name", name}, {"password", password}}));
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // A migrated database without accounts, holding `marker` when given.
  void prepare_database(const std::string& marker = {}) {
    // Opening the database creates the tables. The pool is closed at once because the helper needs
    // nothing else from it.
    auto pool = run(db::open_database(dir(), db_->config()));
    run(pool.close());
    if (!marker.empty()) {
      // The marker is pasted into the SQL text, so it must not contain a single quote.
      db_->exec("INSERT INTO vn_meta(key,value) VALUES('bootstrap_marker','" + marker + "')");
    }
  }

  // A pending file for this database whose config differs from the defaults.
  Pending write_pending(const std::string& marker) {
    Pending pending{db_->config(), marker};
    // A changed quota makes the restored configuration distinguishable from one built from
    // defaults.
    pending.config.quota_mb = 9;
    write_text(pending_path(), pending.serialize());
    return pending;
  }

  std::string marker_row() {
    const auto rows = db_->query("SELECT value FROM vn_meta WHERE key='bootstrap_marker'");
    // A missing row and an empty value both read as empty text.
    return rows.empty() ? "" : rows.at(0).at(0);
  }
};

TEST_P(Initialization, CreatesTheAdministratorTheMarkerAndTheConfiguration) {
  // The name is trimmed before it is stored, while its lower-case form goes into name_key. The
  // sigma before the underscore ends a word, so it becomes the final form 'ς'. The password
  // consists of 11 characters including its spaces.
  ASSERT_EQ(initialize("  ΟΔΥΣΣΕΥΣ_A \t", " pass word "), "");
  EXPECT_TRUE(has_config());
  EXPECT_FALSE(fs::exists(pending_path()));
  EXPECT_EQ(config::load_config(dir()), db_->config());
  EXPECT_TRUE(fs::exists(dir() / "public" / "status.json"));

  const auto users = db_->query(
      "SELECT name,name_key,email,role,status,revision,key_generation,envelope,pass,id FROM "
      "vn_users");
  ASSERT_EQ(users.size(), 1u);
  // The indexes follow the column order of the SELECT above, so a change there must be carried
  // over here.
  const auto& u = users[0];
  EXPECT_EQ(u[0], "ΟΔΥΣΣΕΥΣ_A");
  EXPECT_EQ(u[1], "οδυσσευς_a");
  EXPECT_EQ(u[2], "");
  EXPECT_EQ(u[3], "admin");
  EXPECT_EQ(u[4], "active");
  EXPECT_EQ(u[5], "0");
  EXPECT_EQ(u[6], "0");
  EXPECT_EQ(u[7], "");
  // The stored text begins with the algorithm and its cost settings: 19456 KiB of memory, two
  // passes and one lane. The salt and hash that follow are left unchecked.
  EXPECT_TRUE(u[8].starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_EQ(u[9].size(), 36u);
  EXPECT_EQ(marker_row().size(), 43u);
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM vn_events"), "0");
}

TEST_P(Initialization, RefusesAnExistingConfigurationBeforeTouchingAnything) {
  write_text(dir() / "config.json", "{}");
  EXPECT_EQ(initialize("admin", "password1"), "已经配置，不能重复初始化");
  // The refusal comes before the database is opened, so no SQLite file appears.
  EXPECT_FALSE(fs::exists(dir() / "sync.sqlite"));
  EXPECT_FALSE(fs::exists(pending_path()));
}

TEST_P(Initialization, AFailedAccountStepLeavesNoPendingFileNoAccountAndNoConfiguration) {
  const struct {
    std::string name;
    std::string password;
    std::string error;
  } cases[] = {
      {"admin", "1234567", "密码须为 8–128 位"},
      {"admin", std::string(129, 'x'), "密码须为 8–128 位"},
      {"admin", std::string(171, '\xe4'), "密码须为 8–128 位"},
      {"a", "password1", "用户名须为 2–20 位中文、字母、数字或下划线"},
  };
  // The cases share one database, so a leftover account or configuration from one failure would
  // also show up in the next. The marker must vanish together with the account.
  for (const auto& c : cases) {
    EXPECT_EQ(initialize(c.name, c.password), c.error);
    EXPECT_FALSE(fs::exists(pending_path()));
    EXPECT_FALSE(has_config());
    EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM vn_users"), "0");
    EXPECT_EQ(marker_row(), "");
  }
}

TEST_P(Initialization, RefusesADatabaseThatHoldsAnAccount) {
  prepare_database("earlier");
  // An ordinary, locked account is enough to block initialisation; it need not be an administrator
  // or be active.
  db_->exec(
      "INSERT INTO vn_users(id,name,name_key,email,pass,role,status,created,revision,"
      "key_generation,envelope) VALUES('u','x','x','','p','user','locked',0,0,0,'')");
  EXPECT_EQ(initialize("admin", "password1"),
            "数据库已有账号，不能重复初始化；已有实例请保留配置后启动");
  EXPECT_EQ(marker_row(), "earlier");
  EXPECT_FALSE(has_config());
  EXPECT_FALSE(fs::exists(pending_path()));
}

TEST_P(Initialization, ResumeCompletesACommittedInitialisation) {
  // Equal markers prove that the account step was committed, so resumption writes the saved
  // configuration and removes the pending file.
  prepare_database("M");
  const Pending pending = write_pending("M");
  run(resume_pending_init(dir()));
  EXPECT_EQ(config::load_config(dir()), pending.config);
  EXPECT_FALSE(fs::exists(pending_path()));
}

TEST_P(Initialization, ResumeDiscardsAnInitialisationThatDidNotCommit) {
  // The first pass has no marker prepared and the second stores a different one. Both mean that
  // the pending record was not committed, so the file is dropped without writing a configuration.
  for (const std::string stored : {"", "other"}) {
    if (!stored.empty()) prepare_database(stored);
    write_pending("M");
    run(resume_pending_init(dir()));
    EXPECT_FALSE(fs::exists(pending_path()));
    EXPECT_FALSE(has_config());
  }
}

TEST_P(Initialization, ResumeKeepsAnExistingConfiguration) {
  prepare_database("M");
  write_pending("M");
  // This text is not JSON, so it would not survive if the file were rewritten from the pending
  // record. The pending file goes away although its marker matches.
  write_text(dir() / "config.json", "kept as it is");
  run(resume_pending_init(dir()));
  EXPECT_EQ(read_text(dir() / "config.json"), "kept as it is");
  EXPECT_FALSE(fs::exists(pending_path()));
}

TEST_P(Initialization, ResumeStopsAtABrokenPendingFileEveryTime) {
  for (const std::string text : {"not json", R"({"config":{}})", R"({"config":{},"marker":"M"} x)"}) {
    write_text(pending_path(), text);
    // The second run proves that the first did not delete or alter the broken file; otherwise the
    // next start would pass silently.
    for (int start = 0; start < 2; ++start) {
      EXPECT_THROW(run(resume_pending_init(dir())), json::Error) << text;
      EXPECT_EQ(read_text(pending_path()), text);
    }
  }
  EXPECT_FALSE(has_config());
}

TEST_P(Initialization, ResumeIgnoresADirectoryOfThatName) {
  // A directory is not taken for a pending record, so resumption returns without opening the
  // database.
  fs::create_directories(pending_path());
  run(resume_pending_init(dir()));
  EXPECT_TRUE(fs::is_directory(pending_path()));
  EXPECT_FALSE(fs::exists(dir() / "sync.sqlite"));
}

INSTANTIATE_TEST_SUITE_P(Engines, Initialization, VELNOR_BOTH_ENGINES);

}  // namespace
}  // namespace velnor::setup
