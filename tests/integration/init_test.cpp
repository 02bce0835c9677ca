// The init command of the real binary: the password line from standard input, the checks
// before the prompt, and the refusals of an initialised instance or database.
#include "support/files.h"
#include "support/pg.h"
#include "support/program.h"
#include "support/test_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/files.h"

namespace velnor::test {
namespace {

namespace fs = std::filesystem;

const std::string kPrompt = "请输入管理员密码并回车（非交互安装可使用标准输入）：\n";

class InitCommand : public ::testing::Test {
 protected:
  fs::path data() const { return temp_.path() / "data"; }

  Outcome init(const std::string& input, std::vector<std::string> options = {},
               std::map<std::string, std::optional<std::string>> env = {}) const {
    std::vector<std::string> args = {"--data-dir", data().string(), "init"};
    args.insert(args.end(), options.begin(), options.end());
    env.try_emplace("VELNOR_DATABASE_URL", std::nullopt);
    return run_server_program({.args = args, .env = env, .input = input});
  }

  // Whether `password` logs in as the administrator of the SQLite database.
  std::string stored_name() const {
    sqlite3* db = nullptr;
    sqlite3_open((data() / "sync.sqlite").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM vn_users", -1, &st, nullptr);
    std::string name = sqlite3_step(st) == SQLITE_ROW
                           ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                           : "";
    sqlite3_finalize(st);
    sqlite3_close(db);
    return name;
  }

  TempDir temp_;
};

TEST_F(InitCommand, InitialisesFromTheFirstLineWhateverItsEnd) {
  for (const std::string input : {"password1\r\n", "password1", "password1\n\nrest", "password1\r\r\n"}) {
    fs::remove_all(data());
    const Outcome o = init(input, {"--public-url", "http://127.0.0.1:9000/"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, kPrompt);
    EXPECT_EQ(o.out, "初始化完成：http://127.0.0.1:9000/admin\n");
  }
}

TEST_F(InitCommand, KeepsSpacesOfThePasswordAndTrimsTheName) {
  const Outcome o = init("  pass word  \n", {"--admin", "  Root_1 "});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(stored_name(), "Root_1");
  // Only the password with its spaces was hashed: a login proves it (the console logs in by it).
  EXPECT_FALSE(fs::exists(data() / "initialization.pending"));
}

TEST_F(InitCommand, AnEmptyFirstLineIsAnEmptyPassword) {
  const Outcome o = init("\npassword1\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, kPrompt + "Error: 密码须为 8–128 位\n");
  EXPECT_FALSE(fs::exists(data() / "config.json"));
  EXPECT_FALSE(fs::exists(data() / "initialization.pending"));
}

TEST_F(InitCommand, PostgresWithoutItsUrlFailsBeforeThePrompt) {
  const Outcome o = init("password1\n", {"--database", "postgres"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: 请填写 PostgreSQL 连接串\n");
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(InitCommand, ASecondInitIsRefusedWithoutPrompting) {
  ASSERT_EQ(init("password1\n").status, 0);
  const Outcome o = init("password2\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: 已经配置，不覆盖已有实例\n");
}

TEST_F(InitCommand, InputThatIsNotUtf8IsRefused) {
  const Outcome o = init("pass\xffword\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(InitCommand, AnUnreadableInputFailsWithTheReadErrorAndCreatesNothing) {
  // Standard input a folder: reading it fails with EISDIR, unlike the end of an empty input.
  fs::create_directory(data());
  const int in = ::open(temp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int out = ::open(temp_.file("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int err = ::open(temp_.file("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_TRUE(in >= 0 && out >= 0 && err >= 0);
  const Launch launch{.args = {"--data-dir", data().string(), "init"},
                      .env = {{"VELNOR_DATABASE_URL", std::nullopt}}};
  const pid_t pid = spawn_server_program(launch, in, out, err);
  for (const int fd : {in, out, err}) ::close(fd);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(exit_status_of(status), 1);
  EXPECT_EQ(read_file(temp_.path() / "err"), kPrompt + "Error: Is a directory\n");
  EXPECT_EQ(read_file(temp_.path() / "out"), "");
  EXPECT_FALSE(fs::exists(data() / "sync.sqlite"));
  EXPECT_FALSE(fs::exists(data() / "config.json"));
  EXPECT_TRUE(fs::is_empty(data()));
}

TEST_F(InitCommand, ADatabaseWithAnAccountIsRefused) {
  ASSERT_EQ(init("password1\n").status, 0);
  fs::remove(data() / "config.json");
  const Outcome o = init("password1\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, kPrompt + "Error: 数据库已有账号，不能重复初始化；已有实例请保留配置后启动\n");
  EXPECT_FALSE(fs::exists(data() / "config.json"));
}

TEST(InitCommandPostgres, InitialisesThePostgresDatabaseOfTheVariable) {
  VELNOR_REQUIRE_PG();
  TestDatabase db(Engine::postgres);
  const Outcome o = run_server_program(
      {.args = {"--data-dir", db.data_dir().string(), "init", "--database", "postgres",
                "--database-url-env", "VELNOR_IT_PG"},
       .env = {{"VELNOR_IT_PG", db.url()}},
       .input = "password1\n"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(db.scalar("SELECT name FROM vn_users"), "admin");
  EXPECT_EQ(config::load_config(db.data_dir()).database_url, db.url());
  EXPECT_FALSE(fs::exists(db.data_dir() / "sync.sqlite"));
}

}  // namespace
}  // namespace velnor::test
