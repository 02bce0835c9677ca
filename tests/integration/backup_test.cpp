// Backups against the real binary: the backup and restore commands, round trips between the
// engines, a snapshot taken while clients write, processes killed mid-way, damaged files, and
// the maintenance loop of a running server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/gzip.h"
#include "backup/listing.h"
#include "backup/record.h"
#include "security/base64.h"
#include "security/digest.h"
#include "support/pg.h"
#include "support/pgbouncer.h"
#include "support/server_process.h"
#include "support/test_db.h"

namespace velnor::test {
namespace {

constexpr const char* kPassword = "password1";
constexpr const char* kRestoreUrl = "VELNOR_TEST_RESTORE_URL";

nlohmann::json bundle_json(const std::string& plain) {
  return {{"ciphertext", security::encode_base64(plain)},
          {"format_version", 1},
          {"nonce", security::encode_base64(std::string(12, 'n'))},
          {"sha256", security::sha256_hex(plain)}};
}

bool pg_available() { return pg_test_url().has_value(); }

// A child process of the server binary that can be killed at any moment.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = spawn_server_program({.args = args}, null, null, null);
    ::close(null);
  }
  ~Child() {
    if (pid_ > 0) kill_now();
  }
  // Kills the child (if it still runs) and reaps it; true when it had ended by itself.
  bool kill_now() {
    int status = 0;
    const bool ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return ended;
  }

 private:
  pid_t pid_ = -1;
};

// A `backup` command held in the middle of its archive, after its accounts: it reads the FIFO
// that VELNOR_TEST_BACKUP_HOLD names to its end, and goes on once the test closes it.
class HeldBackup {
 public:
  HeldBackup(const std::filesystem::path& data_dir, const std::filesystem::path& scratch)
      : fifo_(scratch / "hold"), out_(scratch / "held-backup.out") {
    if (::mkfifo(fifo_.c_str(), 0600) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::system_category());
    }
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = spawn_server_program({.args = {"--data-dir", data_dir.string(), "backup"},
                                 .env = {{"VELNOR_TEST_BACKUP_HOLD", fifo_.string()}}},
                                null, out, null);
    ::close(out);
    ::close(null);
  }
  ~HeldBackup() {
    release();
    if (pid_ > 0) kill_now();
  }

  // Once the backup reads the FIFO; false when it ended without.
  bool wait_held() {
    for (;;) {
      // Opens only while a reader has the FIFO open.
      writer_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer_ >= 0) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void release() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }
  void kill_now() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Releases the backup and waits for its end: its status and the path it printed.
  std::pair<int, std::string> finish() {
    release();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::ifstream in(out_);
    std::string line;
    std::getline(in, line);
    return {exit_status_of(status), line};
  }

 private:
  std::filesystem::path fifo_, out_;
  pid_t pid_ = -1;
  int writer_ = -1;
};

// The page copies of backups in `data_dir`'s backups folder.
std::set<std::string> snapshot_files(const std::filesystem::path& data_dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir / "backups")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("snapshot-")) names.insert(name);
  }
  return names;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The records of a backup file; throws when it does not read completely.
std::vector<backup::Record> read_records(const std::filesystem::path& path) {
  backup::GzipLineReader reader(path);
  std::vector<backup::Record> records;
  std::string line;
  for (;;) {
    reader.read_line(line, std::size_t{1} << 30);
    if (line.empty()) return records;
    records.push_back(backup::Record::deserialize(line));
  }
}

const char* kTables[] = {"SELECT * FROM vn_users ORDER BY id",
                         "SELECT * FROM vn_bundles ORDER BY user_id,namespace",
                         "SELECT * FROM vn_events ORDER BY at,id"};

class BackupLive : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::postgres) VELNOR_REQUIRE_PG();
    db_.emplace(GetParam());
    server_.emplace(db_->data_dir());
  }

  nlohmann::ordered_json config_for(bool backups) {
    nlohmann::ordered_json config = default_config(server_->port());
    config["registration"] = true;
    config["backup_enabled"] = backups;
    db_->use_in(config);
    return config;
  }

  void start_server(bool backups = false) {
    server_->config = config_for(backups);
    server_->start_ready();
  }

  Reply call(std::string method, std::string target, std::optional<std::string> token,
             std::optional<std::string> body = std::nullopt, std::vector<std::string> headers = {}) {
    if (token) headers.push_back("Authorization: Bearer " + *token);
    if (body) headers.push_back("Content-Type: application/json");
    return server_->send(
        Call{std::move(method), std::move(target), std::move(headers), std::move(body)});
  }

  // A new account with its key envelope, ready to upload bundles; returns its token.
  std::string register_account(const std::string& name) {
    const Reply r = call("POST", "/api/v1/auth/register", std::nullopt,
                         nlohmann::json{{"name", name}, {"password", kPassword}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string token = nlohmann::json::parse(r.body).value("session_token", "");
    const nlohmann::json envelope = {
        {"kdf", {{"name", "argon2id"}}},
        {"nonce", security::encode_base64(std::string(12, 'k'))},
        {"wrapped_key", security::encode_base64(std::string(32, 'w'))}};
    EXPECT_EQ(call("PUT", "/api/v1/sync/key-envelope", token, envelope.dump(), {"If-Match: 0"}).status,
              200);
    return token;
  }

  long upload(const std::string& token, const std::string& ns, int generation,
              const std::string& plain) {
    return call("PUT", "/api/v1/sync/bundles/" + ns, token, bundle_json(plain).dump(),
                {"If-Match: " + std::to_string(generation)})
        .status;
  }

  // An administrator and a few accounts with bundles, through the client API.
  void populate() {
    const std::string admin = register_account("boss");
    db_->exec("UPDATE vn_users SET role='admin' WHERE name_key='boss'");
    ASSERT_EQ(upload(admin, "config", 0, "admin settings"), 200);
    for (int i = 0; i < 5; ++i) {
      const std::string token = register_account(fmt::format("user_{}", i));
      ASSERT_EQ(upload(token, "skins", 0, std::string(1000 + i, 's')), 200);
      ASSERT_EQ(upload(token, "lexicon", 0, "词库 " + std::to_string(i)), 200);
      ASSERT_EQ(upload(token, "lexicon", 1, "词库 v2 " + std::to_string(i)), 200);
    }
  }

  Outcome run_backup(const std::filesystem::path& data_dir) {
    return run_server_program({.args = {"--data-dir", data_dir.string(), "backup"}});
  }

  Outcome run_restore(const TestDatabase& target, const std::filesystem::path& file) {
    const bool pg = target.engine() == Engine::postgres;
    return run_server_program(
        {.args = {"--data-dir", target.data_dir().string(), "restore", file.string(), "--database",
                  pg ? "postgres" : "sqlite", "--database-url-env", kRestoreUrl},
         .env = {{kRestoreUrl, target.url()}}});
  }

  // The one backup file a run of the backup command printed.
  std::filesystem::path backup_now() {
    const Outcome out = run_backup(db_->data_dir());
    EXPECT_EQ(out.status, 0) << out.err;
    const auto lines = lines_of(out.out);
    EXPECT_EQ(lines.size(), 1u) << out.out;
    return lines.empty() ? std::filesystem::path() : std::filesystem::path(lines[0]);
  }

  std::optional<TestDatabase> db_;
  std::optional<ServerProcess> server_;
};

TEST_P(BackupLive, BackupWhileServingRestoresIntoBothEngines) {
  start_server();
  populate();
  const std::filesystem::path path = backup_now();
  EXPECT_EQ(path.parent_path(), db_->data_dir() / "backups");
  EXPECT_TRUE(backup::is_backup_name(path.filename().string()));
  // A second run while the server runs gives a second, separate file.
  EXPECT_NE(backup_now(), path);

  std::vector<Engine> targets{Engine::sqlite};
  if (pg_available()) targets.push_back(Engine::postgres);
  for (const Engine engine : targets) {
    TestDatabase target(engine);
    const Outcome out = run_restore(target, path);
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out,
              "恢复完成：{\"bundles\":11,\"events\":" + db_->scalar("SELECT COUNT(*) FROM vn_events") +
                  ",\"users\":6}。登录令牌不恢复；启动后用原管理员密码登录。\n");
    for (const char* sql : kTables) EXPECT_EQ(target.query(sql), db_->query(sql)) << sql;
    EXPECT_EQ(target.scalar("SELECT COUNT(*) FROM vn_sessions"), "0");
  }
}

TEST_P(BackupLive, SnapshotIsConsistentWhileClientsWrite) {
  start_server();
  const std::string admin = register_account("boss");
  db_->exec("UPDATE vn_users SET role='admin' WHERE name_key='boss'");
  constexpr int kWriters = 3;
  std::vector<std::string> tokens;
  for (int i = 0; i < kWriters; ++i) tokens.push_back(register_account(fmt::format("w{}", i)));

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> uploads{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int generation = 0; !stop; ++generation) {
        if (upload(tokens[i], "config", generation, std::string(2000, 'a' + i)) != 200) ++failures;
        ++uploads;
      }
    });
  }
  // Accounts are created meanwhile too (a few: registration is rate-limited per address).
  writers.emplace_back([&] {
    for (int n = 0; n < 6 && !stop; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      if (call("POST", "/api/v1/auth/register", std::nullopt,
               nlohmann::json{{"name", fmt::format("new{}", n)}, {"password", kPassword}}.dump())
              .status != 200) {
        ++failures;
      }
    }
  });
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 4; ++i) files.push_back(backup_now());
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(uploads.load(), 0);

  for (const auto& file : files) {
    // In one snapshot every bundle's generation equals its upload events, and every account
    // has its creation event.
    std::map<std::string, std::int64_t> generation;
    std::map<std::string, std::int64_t> upload_events;
    std::set<std::string> users, created;
    backup::End end;
    std::uint64_t u = 0, b = 0, e = 0;
    for (const auto& record : read_records(file)) {
      if (auto* user = std::get_if<db::User>(&record.value)) {
        users.insert(user->id);
        ++u;
      } else if (auto* bundle = std::get_if<db::Bundle>(&record.value)) {
        generation[bundle->user_id] = bundle->generation;
        ++b;
      } else if (auto* event = std::get_if<db::Event>(&record.value)) {
        if (event->action == "upload") ++upload_events[event->user_id];
        if (event->action == "user-create") created.insert(event->user_id);
        ++e;
      } else if (auto* last = std::get_if<backup::End>(&record.value)) {
        end = *last;
      }
    }
    EXPECT_EQ(end, (backup::End{u, b, e}));
    EXPECT_EQ(generation, upload_events) << file;
    EXPECT_EQ(users, created) << file;
  }
}

TEST_P(BackupLive, ScheduledBackupAndRetentionOnTheFirstPass) {
  // The schema first, then rows the first pass must delete or keep.
  write_config(db_->data_dir(), config_for(false));
  ASSERT_EQ(run_server_program({.args = {"--data-dir", db_->data_dir().string(), "check"}}).status, 0);
  const std::int64_t now = std::time(nullptr);
  db_->exec(fmt::format(
      "INSERT INTO vn_users(id,name,name_key,email,pass,role,status,created,revision,"
      "key_generation,envelope) VALUES('00000000-0000-4000-8000-000000000001','boss','boss','',"
      "'x','admin','active',0,0,0,'');"
      "INSERT INTO vn_events(id,at,user_id,device_id,action,namespace,status,generation,bytes,"
      "detail,source_ip) VALUES('old','{}','','','login','',200,0,0,'',''),"
      "('kept','{}','','','login','',200,0,0,'','');"
      "INSERT INTO vn_sessions(id,user_id,device_id,device_name,client_kind,token_hash,created,"
      "last_seen,expires) VALUES('gone','00000000-0000-4000-8000-000000000001','a','','','h1',0,0,{}),"
      "('live','00000000-0000-4000-8000-000000000001','b','','','h2',0,0,{})",
      now - 90 * 86400 - 100, now - 90 * 86400 + 3600, now - 10, now + 3600));
  start_server(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline &&
         (backup::list_backups(db_->data_dir()).empty() ||
          db_->scalar("SELECT COUNT(*) FROM vn_events WHERE action='backup'") == "0")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(backup::list_backups(db_->data_dir()).size(), 1u);
  EXPECT_EQ(db_->query("SELECT id FROM vn_events WHERE action='login' ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"kept"}}));
  EXPECT_EQ(db_->query("SELECT id FROM vn_sessions"), (std::vector<std::vector<std::string>>{{"live"}}));
  EXPECT_EQ(db_->query("SELECT status,detail FROM vn_events WHERE action='backup'"),
            (std::vector<std::vector<std::string>>{{"200", ""}}));
  EXPECT_EQ(server_->stop(), 0);
  // A restart with backups off starts none; the newest backup is young anyway.
  db_->exec("DELETE FROM vn_events WHERE action='backup'");
  start_server(false);
  EXPECT_EQ(server_->stop(), 0);
  EXPECT_EQ(backup::list_backups(db_->data_dir()).size(), 1u);
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM vn_events WHERE action='backup'"), "0");
}

INSTANTIATE_TEST_SUITE_P(Engines, BackupLive, VELNOR_BOTH_ENGINES);

// SQLite's log while a backup writes its archive, and the page copy it writes it from.
class BackupCopy : public BackupLive {};

// A commit past twice the 64 MiB journal_size_limit waits for the log's copy, after which the
// log restarts: unless a snapshot holds it, the log stays within that and one commit.
constexpr std::uintmax_t kLogBound = std::uintmax_t{160} << 20;

// Writes of more than the bound while a backup is held in its archive: the serving log, held
// by no snapshot then, stays bounded, and the backup holds the database as it began.
TEST_P(BackupCopy, LogStaysBoundedWhileTheArchiveIsWritten) {
  start_server();
  populate();
  const std::string writer = register_account("writer");
  std::vector<std::vector<std::vector<std::string>>> expected;
  for (const char* sql : kTables) expected.push_back(db_->query(sql));

  HeldBackup held(db_->data_dir(), db_->root());
  ASSERT_TRUE(held.wait_held());
  const std::filesystem::path log = db_->data_dir() / "sync.sqlite-wal";
  std::uintmax_t written = 0;
  std::uintmax_t peak = 0;
  for (int generation = 0; written < kLogBound * 5 / 4; ++generation) {
    const std::string plain(std::size_t{4} << 20, static_cast<char>('a' + generation % 26));
    ASSERT_EQ(upload(writer, "lexicon", generation, plain), 200);
    written += plain.size() * 4 / 3;
    peak = std::max(peak, std::filesystem::file_size(log));
  }
  const auto [status, printed] = held.finish();
  ASSERT_EQ(status, 0);
  EXPECT_LT(peak, kLogBound) << "after " << written << " bytes of bundles";
  RecordProperty("log_peak_bytes", std::to_string(peak));
  const std::filesystem::path file(printed);
  EXPECT_EQ(snapshot_files(db_->data_dir()), std::set<std::string>{});
  EXPECT_EQ(backup::list_backups(db_->data_dir()).size(), 1u);

  TestDatabase target(Engine::sqlite);
  const Outcome out = run_restore(target, file);
  ASSERT_EQ(out.status, 0) << out.err;
  for (std::size_t i = 0; i < std::size(kTables); ++i) {
    EXPECT_EQ(target.query(kTables[i]), expected[i]) << kTables[i];
  }
}

// A killed backup's copy goes at the next backup or start; a live one's never does, whatever
// starts beside it.
TEST_P(BackupCopy, CopiesOfKilledBackupsAreRemovedAndLiveOnesKept) {
  start_server();
  populate();
  const auto kill_held = [&] {
    HeldBackup killed(db_->data_dir(), db_->root());
    ASSERT_TRUE(killed.wait_held());
    killed.kill_now();
  };
  kill_held();
  const std::set<std::string> left = snapshot_files(db_->data_dir());
  ASSERT_EQ(left.size(), 1u);

  HeldBackup live(db_->data_dir(), db_->root());
  ASSERT_TRUE(live.wait_held());
  const std::set<std::string> live_copy = snapshot_files(db_->data_dir());
  ASSERT_EQ(live_copy.size(), 1u);
  EXPECT_NE(live_copy, left);
  const auto mode =
      std::filesystem::status(db_->data_dir() / "backups" / *live_copy.begin()).permissions();
  EXPECT_EQ(mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  backup_now();
  EXPECT_EQ(snapshot_files(db_->data_dir()), live_copy);
  EXPECT_EQ(server_->stop(), 0);
  start_server();
  EXPECT_EQ(snapshot_files(db_->data_dir()), live_copy);
  const auto [status, printed] = live.finish();
  EXPECT_EQ(status, 0);
  const std::string name = std::filesystem::path(printed).filename().string();
  EXPECT_TRUE(backup::is_backup_name(name)) << printed;
  EXPECT_EQ(snapshot_files(db_->data_dir()), std::set<std::string>{});

  kill_held();
  ASSERT_EQ(snapshot_files(db_->data_dir()).size(), 1u);
  EXPECT_EQ(server_->stop(), 0);
  start_server();
  EXPECT_EQ(snapshot_files(db_->data_dir()), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Sqlite, BackupCopy, ::testing::Values(Engine::sqlite), engine_label);

// The commands' failures and the files they read, on SQLite.
class BackupFiles : public BackupLive {
 protected:
  // A populated instance and one backup of it.
  void SetUp() override {
    BackupLive::SetUp();
    start_server();
    populate();
    server_->stop();
    file_ = backup_now();
  }

  // Restores `file` into a fresh SQLite target: the outcome and the users it holds.
  std::pair<Outcome, std::string> restore_fresh(const std::filesystem::path& file) {
    TestDatabase target(Engine::sqlite);
    Outcome out = run_restore(target, file);
    std::string users = std::filesystem::exists(target.data_dir() / "sync.sqlite")
                            ? target.scalar("SELECT COUNT(*) FROM vn_users")
                            : "no database";
    EXPECT_FALSE(out.status != 0 && std::filesystem::exists(target.data_dir() / "config.json"));
    return {std::move(out), std::move(users)};
  }

  std::string bytes_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path variant(const std::string& bytes) {
    const auto p = db_->root() / fmt::format("variant{}.gz", variants_++);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  std::filesystem::path file_;
  int variants_ = 0;
};

TEST_P(BackupFiles, CommandFailuresPrintTheErrorOnly) {
  TestDatabase empty(Engine::sqlite);
  std::filesystem::create_directories(empty.data_dir());
  const Outcome out = run_backup(empty.data_dir());
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_TRUE(out.err.starts_with("Error: ")) << out.err;
  EXPECT_FALSE(std::filesystem::exists(empty.data_dir() / "backups"));
  // Restore refuses a data directory that holds an instance.
  const Outcome again = run_server_program(
      {.args = {"--data-dir", db_->data_dir().string(), "restore", file_.string()}});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("请选择新的数据目录；恢复不会覆盖已有实例"), std::string::npos) << again.err;
}

TEST_P(BackupFiles, DamagedFilesAreRefusedOrReadAsTheFormatSays) {
  const std::string good = bytes_of(file_);
  const std::string text = [&] {
    std::string t;
    backup::GzipLineReader reader(file_);
    std::string line;
    for (reader.read_line(line, 1 << 30); !line.empty(); reader.read_line(line, 1 << 30)) t += line;
    return t;
  }();
  const auto gzip_of = [&](const std::string& content) {
    const auto p = db_->root() / fmt::format("text{}.gz", variants_++);
    platform::NewFile f(p);
    backup::GzipWriter gz(f);
    gz.write(content);
    gz.finish();
    f.close();
    return bytes_of(p);
  };

  // Accepted: a second member appended, CRLF line ends.
  {
    auto [out, users] = restore_fresh(variant(good + gzip_of("{\"type\":\"Header\"}\n")));
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(users, "6");
  }
  {
    std::string crlf;
    for (const auto& l : lines_of(text)) crlf += l + "\r\n";
    auto [out, users] = restore_fresh(variant(gzip_of(crlf)));
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(users, "6");
  }
  // Refused, leaving no rows: flipped bytes, a cut-off file, a missing End.
  std::mt19937 random(7);
  std::vector<std::string> damaged;
  for (int i = 0; i < 6; ++i) {
    std::string bad = good;
    bad[10 + random() % (bad.size() - 11)] ^= static_cast<char>(1 + random() % 255);
    damaged.push_back(bad);
  }
  std::string trailer = good;
  trailer[trailer.size() - 5] ^= 0x40;
  damaged.push_back(trailer);
  damaged.push_back(good.substr(0, good.size() / 2));
  damaged.push_back(good.substr(0, 5));
  damaged.push_back(gzip_of(text.substr(0, text.rfind("{\"type\":\"End\""))));
  for (const auto& bad : damaged) {
    auto [out, users] = restore_fresh(variant(bad));
    EXPECT_EQ(out.status, 1);
    EXPECT_TRUE(out.err.starts_with("Error: ")) << out.err;
    EXPECT_EQ(users == "no database" ? "0" : users, "0") << out.err;
  }
  {
    auto [out, users] = restore_fresh(variant(trailer));
    EXPECT_NE(out.err.find(backup::kChecksumMismatch), std::string::npos) << out.err;
  }
  {
    auto [out, users] = restore_fresh(variant("not gzip at all"));
    EXPECT_NE(out.err.find(backup::kInvalidGzipHeader), std::string::npos) << out.err;
  }
}

// SIGKILL at random moments: every file listed afterwards reads completely, and leftovers of
// killed writers are never listed.
TEST_P(BackupFiles, KilledBackupsLeaveOnlyCompleteFiles) {
  // Enough rows that a backup takes a while.
  std::string sql = "BEGIN;";
  for (int i = 0; i < 3000; ++i) {
    sql += fmt::format(
        "INSERT INTO vn_events(id,at,user_id,device_id,action,namespace,status,generation,bytes,"
        "detail,source_ip) VALUES('bulk{}',{},'','','login','',200,0,0,'{}','');",
        i, i, std::string(2000, 'x'));
  }
  db_->exec(sql + "COMMIT;");
  const auto started = std::chrono::steady_clock::now();
  backup_now();
  const auto span = std::chrono::steady_clock::now() - started;
  std::mt19937 random(11);
  int ended_by_itself = 0;
  for (int i = 0; i < 15; ++i) {
    Child child({"--data-dir", db_->data_dir().string(), "backup"});
    std::this_thread::sleep_for(span * (random() % 100) / 100);
    ended_by_itself += child.kill_now() ? 1 : 0;
  }
  // The server's own job, killed with the server.
  for (int i = 0; i < 5; ++i) {
    write_config(db_->data_dir(), config_for(true));
    Child server({"--data-dir", db_->data_dir().string(), "run"});
    std::this_thread::sleep_for(span * (random() % 150) / 100);
    server.kill_now();
  }
  const auto listed = backup::list_backups(db_->data_dir());
  ASSERT_GE(listed.size(), 2u);
  for (const auto& entry : listed) {
    const auto records = read_records(db_->data_dir() / "backups" / entry.name);
    ASSERT_GE(records.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<backup::End>(records.back().value)) << entry.name;
  }
  // The newest restores completely.
  auto [out, users] = restore_fresh(db_->data_dir() / "backups" / listed.front().name);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(users, "6");
  RecordProperty("killed_backups_that_had_finished", ended_by_itself);
}

// A restore killed at any moment leaves either nothing of the backup (a new restore succeeds)
// or all of it (a new restore is refused).
TEST_P(BackupFiles, KilledRestoreLeavesNothingHalfMade) {
  const auto expected_events = db_->scalar("SELECT COUNT(*) FROM vn_events");
  std::mt19937 random(5);
  for (int i = 0; i < 10; ++i) {
    TestDatabase target(Engine::sqlite);
    {
      Child child({"--data-dir", target.data_dir().string(), "restore", file_.string()});
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
      child.kill_now();
    }
    // Killed before the schema was made, the file may still lack the tables.
    const std::string users =
        std::filesystem::exists(target.data_dir() / "sync.sqlite") &&
                target.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name='vn_users'") == "1"
            ? target.scalar("SELECT COUNT(*) FROM vn_users")
            : "0";
    EXPECT_TRUE(users == "0" || users == "6") << users;
    if (users == "6") {
      EXPECT_EQ(target.scalar("SELECT COUNT(*) FROM vn_events"), expected_events);
    }
    const Outcome again = run_restore(target, file_);
    if (users == "0") {
      EXPECT_EQ(again.status, 0) << again.err;
    } else {
      EXPECT_EQ(again.status, 1);
    }
    ASSERT_EQ(target.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name='vn_users'"), "1")
        << again.err;
    EXPECT_EQ(target.scalar("SELECT COUNT(*) FROM vn_users"), "6");
  }
}

// Through PgBouncer in transaction mode, whose one server session serves each restore in turn
// (and whatever else its clients run): a restore of a cut-off file fails, a restore of the good
// file into the same database then succeeds, and `check` passes on the instance it made.
TEST_P(BackupFiles, FailedRestoreRunsAgainThroughATransactionPooler) {
  VELNOR_REQUIRE_PGBOUNCER();
  TestDatabase target(Engine::postgres);
  PgBouncer bouncer(target);
  const auto restore = [&](const std::filesystem::path& file) {
    return run_server_program({.args = {"--data-dir", target.data_dir().string(), "restore",
                                        file.string(), "--database", "postgres",
                                        "--database-url-env", kRestoreUrl},
                               .env = {{kRestoreUrl, bouncer.url()}}});
  };
  // Cut inside the last deflate block: every record but the last few goes to the database
  // before the fault is read.
  const std::string good = bytes_of(file_);
  const Outcome cut = restore(variant(good.substr(0, good.size() - 16)));
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("unexpected end of file"), std::string::npos) << cut.err;
  EXPECT_EQ(target.scalar("SELECT COUNT(*) FROM vn_users"), "0");

  const Outcome again = restore(file_);
  EXPECT_EQ(again.status, 0) << again.err << bouncer.log();
  EXPECT_TRUE(again.out.starts_with("恢复完成：")) << again.out;
  const Outcome check =
      run_server_program({.args = {"--data-dir", target.data_dir().string(), "check"}});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "配置与 postgres 数据库正常\n");
  for (const char* table : kTables) {
    EXPECT_EQ(target.query(table), db_->query(table)) << table;
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, BackupFiles, ::testing::Values(Engine::sqlite), engine_label);

}  // namespace
}  // namespace velnor::test
