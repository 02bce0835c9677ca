// The setup wizard of the real binary on 127.0.0.1:8788: its routes, a submission that hands
// over to the configured server in the same process, the interrupt raced against it, a taken
// port, and the resumption of an interrupted initialisation at start.
//
// Each test runs in a network of its own where it can; the suite also holds a ctest resource
// lock on the port for machines where it cannot.
#include "private_network.h"
#include "reserved_passwords.h"
#include "support/files.h"
#include "support/net.h"
#include "support/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velnor::test {
namespace {

namespace fs = std::filesystem;

constexpr unsigned short kSetupPort = 8788;

std::string read_text(const fs::path& path) { return read_file(path); }

bool logged(const fs::path& data, const std::string& message) {
  for (const auto& e : read_log_events(data)) {
    if (e["fields"]["message"] == message) return true;
  }
  return false;
}

class SetupWizard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enter_private_network()) {
      ASSERT_TRUE(wait_port_free(kSetupPort));
    }
  }

  fs::path data() const { return server_.data_dir(); }
  std::string token() const { return read_text(data() / "setup-token.txt"); }

  // Starts `run` on the unconfigured data directory.
  void launch() {
    server_.config = nullptr;
    server_.start();
  }

  // launch(), then waits for the wizard.
  ServerProcess& start() {
    launch();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!listens(server_.pid(), kSetupPort) && server_.running() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(listens(server_.pid(), kSetupPort)) << server_.err();
    return server_;
  }

  // Waits until the configured server listens on `port`.
  bool wait_serving(unsigned short port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!listens(server_.pid(), port) && server_.running() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return listens(server_.pid(), port);
  }

  Reply get(const std::string& method, const std::string& target) const {
    return send(kSetupPort, Protocol::http1, {.method = method, .target = target});
  }

  // A submission that configures the instance to listen on `port`, on SQLite or on the
  // PostgreSQL database at `database_url`.
  Reply submit(const std::string& token, unsigned short port,
               const std::string& database_url = {}) const {
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    nlohmann::json config = {{"listen", "127.0.0.1:" + std::to_string(port)},
                             {"public_url", url + "/"}};
    if (!database_url.empty()) {
      config["database"] = "postgres";
      config["database_url"] = database_url;
    }
    const nlohmann::json body = {
        {"token", token}, {"name", "admin"}, {"password", "password1"}, {"config", config}};
    return send(kSetupPort, Protocol::http1,
                {.method = "POST",
                 .target = "/setup",
                 .headers = {"Content-Type: application/json", "Origin: http://127.0.0.1:8788"},
                 .body = body.dump()});
  }

  ServerProcess server_;
};

TEST_F(SetupWizard, ServesItsFourRoutesAndNothingElse) {
  start();
  const Reply page = get("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.values("content-type"), std::vector<std::string>{"text/html; charset=utf-8"});
  EXPECT_EQ(page.body, read_text(fs::path(VELNOR_ASSETS_DIR) / "setup.html"));
  const Reply script = get("GET", "/setup.js");
  EXPECT_EQ(script.values("content-type"),
            std::vector<std::string>{"text/javascript; charset=utf-8"});
  EXPECT_EQ(script.body, read_text(fs::path(VELNOR_ASSETS_DIR) / "setup.js"));
  const Reply css = get("GET", "/app.css");
  EXPECT_EQ(css.values("content-type"), std::vector<std::string>{"text/css; charset=utf-8"});
  EXPECT_EQ(css.body, read_text(fs::path(VELNOR_ASSETS_DIR) / "app.css"));
  EXPECT_TRUE(page.values("x-frame-options").empty());  // none of the main server's headers

  const Reply head = get("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(get("GET", "/admin").status, 404);
  EXPECT_EQ(get("GET", "/healthz").status, 404);
  EXPECT_EQ(get("GET", "/admin").body, "");
  EXPECT_EQ(get("POST", "/").status, 405);
  EXPECT_EQ(get("GET", "/setup").status, 405);
  EXPECT_EQ(token().size(), 43u);
}

TEST_F(SetupWizard, ASubmissionHandsOverToTheConfiguredServer) {
  ServerProcess& server = start();
  const std::string first_token = token();
  const PortLease lease;
  const unsigned short port = lease.port();
  EXPECT_EQ(submit(first_token + "x", port).status, 401);

  const Reply done = submit(first_token, port);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, R"({"ok":true,"url":"http://127.0.0.1:)" + std::to_string(port) + "\"}");
  ASSERT_TRUE(wait_serving(port));
  EXPECT_TRUE(wait_refused(kSetupPort));
  EXPECT_FALSE(fs::exists(data() / "setup-token.txt"));
  EXPECT_EQ(send(port, Protocol::http1, {.target = "/healthz"}).status, 200);

  server.interrupt();
  const auto [status, err] = server.wait();
  EXPECT_EQ(status, 0) << err;
  EXPECT_TRUE(logged(data(), "初次配置：http://127.0.0.1:8788，口令位于数据目录 setup-token.txt"));
  EXPECT_TRUE(logged(data(), "service started"));
}

// A database whose URL holds a password with a reserved character, unescaped: the submission
// fails, and neither the answer, the server's output nor its log holds a piece of the password.
// (In a network of its own the test server cannot be reached: a URL that parses fails at the
// connect.)
TEST_F(SetupWizard, ADatabaseThatFailsLeavesNoPieceOfItsPasswordInTheAnswerOrTheLog) {
  ServerProcess& server = start();
  const std::vector<ReservedPassword> cases = reserved_passwords();
  for (const ReservedPassword& c : cases) {
    SCOPED_TRACE(c.url);
    const Reply answer = submit(token(), PortLease().port(), c.url);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, R"({"error":"初始化失败，请检查数据库连接、管理员信息及服务日志"})");
  }
  server.interrupt();
  const auto [status, err] = server.wait();
  EXPECT_EQ(status, 0) << err;
  std::size_t failures = 0;
  for (const auto& e : read_log_events(data())) {
    if (e["fields"]["message"] == "setup failed") ++failures;
  }
  EXPECT_EQ(failures, cases.size());
  for (const ReservedPassword& c : cases) {
    SCOPED_TRACE(c.url);
    expect_no_piece(server.out(), c.password, "standard output");
    expect_no_piece(err, c.password, "standard error");
    // The token file is left out: its random letters may hold any 4 by chance.
    for (const auto& entry : fs::recursive_directory_iterator(data())) {
      if (!entry.is_regular_file() || entry.path() == data() / "setup-token.txt") continue;
      expect_no_piece(read_text(entry.path()), c.password, entry.path().string());
    }
  }
}

TEST_F(SetupWizard, AnInterruptWhileTheWizardWaitsEndsRunWithoutServing) {
  ServerProcess& server = start();
  server.interrupt();
  const auto [status, err] = server.wait();
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(token().size(), 43u);
  EXPECT_FALSE(fs::exists(data() / "public" / "status.json"));
  EXPECT_FALSE(fs::exists(data() / "sync.sqlite"));
  EXPECT_FALSE(fs::exists(data() / "config.json"));
  EXPECT_FALSE(logged(data(), "service started"));
}

TEST_F(SetupWizard, AnInterruptDuringTheStartAfterTheWizardDrainsTheNewServer) {
  ServerProcess& server = start();
  const PortLease port;
  ASSERT_EQ(submit(token(), port.port()).status, 200);
  // "service started" comes before the bind: the configured server is starting (or already
  // serving). The interrupt registered for the wizard must still be taken, not end the process.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!logged(data(), "service started") && std::chrono::steady_clock::now() < deadline) {
  }
  server.interrupt();
  const auto [status, err] = server.wait();
  EXPECT_EQ(status, 0) << err;
  EXPECT_TRUE(fs::exists(data() / "config.json"));
  EXPECT_FALSE(fs::exists(data() / "setup-token.txt"));
}

TEST_F(SetupWizard, EachStartWritesANewToken) {
  ServerProcess& first = start();
  const std::string old_token = token();
  EXPECT_EQ(first.stop(), 0);
  start();
  EXPECT_NE(token(), old_token);
  EXPECT_EQ(submit(old_token, PortLease().port()).status, 401);
}

TEST_F(SetupWizard, ATakenPortEndsRunAfterTheTokenFileWasWritten) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kSetupPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  launch();
  const auto [status, err] = server_.wait();
  ::close(fd);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: Address already in use\n");
  EXPECT_EQ(token().size(), 43u);
}

TEST_F(SetupWizard, AnUncommittedPendingFileIsDiscardedAndTheWizardRuns) {
  fs::create_directories(data());
  write_file(data() / "initialization.pending", R"({"config":{},"marker":"never-committed"})");
  start();
  EXPECT_FALSE(fs::exists(data() / "initialization.pending"));
  EXPECT_FALSE(fs::exists(data() / "config.json"));
}

TEST_F(SetupWizard, AMalformedPendingFileStopsEveryStart) {
  fs::create_directories(data());
  write_file(data() / "initialization.pending", R"({"config":{}})");
  for (int start = 0; start < 2; ++start) {
    launch();
    const auto [status, err] = server_.wait();
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("missing field `marker`"), std::string::npos) << err;
  }
  EXPECT_TRUE(fs::exists(data() / "initialization.pending"));
  EXPECT_FALSE(fs::exists(data() / "setup-token.txt"));
}

}  // namespace
}  // namespace velnor::test
