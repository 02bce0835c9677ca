// install-service, uninstall-service and the service entry against the real binary, with the
// systemctl stand-in of tests/support first on PATH and a unit folder of the test's own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/program.h"
#include "support/server_process.h"
#include "support/files.h"

namespace velnor::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnit = "VelNorSyncServer.service";


// The final newline adds no empty entry: "a\nb\n" gives {"a", "b"}, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ServiceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(units());
    fs::create_directories(state());
  }

  fs::path units() const { return dir_.path() / "units"; }
  fs::path state() const { return dir_.path() / "state"; }
  fs::path unit_file() const { return units() / kUnit; }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"PATH", stand_ins_dir().string() + ":" + std::getenv("PATH")},
            {"VELNOR_SYSTEMCTL_DIR", state().string()},
            {"VELNOR_SYSTEMD_UNIT_DIR", units().string()}};
  }

  Outcome run(std::vector<std::string> args) const {
    return run_server_program({.args = std::move(args), .env = env()});
  }

  void set_state(const std::string& s) const {
    write_file(state() / (std::string(kUnit) + ".state"), s + "\n");
  }
  // Returns the file as it stands, newline included, hence the comparisons with "active\n".
  std::string unit_state() const {
    return read_file(state() / (std::string(kUnit) + ".state"));
  }
  std::vector<std::string> calls() const { return lines_of(read_file(state() / "calls")); }
  // Compares whole lines, so counting "start ..." does not pick up other calls that mention the
  // same unit.
  long count(const std::string& call) const {
    const auto all = calls();
    return std::count(all.begin(), all.end(), call);
  }

  TempDir dir_;
};

// The whole unit file, compared byte for byte, so any change to the generated text must be made
// here too. `exec_start` must already carry systemd's quoting and escaping. Type=notify is what
// makes the READY=1 message tested in ServiceEntry matter.
std::string expected_unit(const std::string& exec_start) {
  return "[Unit]\n"
         "Description=岚序自建同步服务器：加密同步、账号管理和自动备份。\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         exec_start +
         "\n"
         "TimeoutStopSec=infinity\n"
         "Restart=on-abnormal\n"
         "RestartSec=10s\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

TEST_F(ServiceManager, InstallsStartsAndEnablesANewService) {
  // Spaces, "$" and "%" in the data directory reach the service as one argument, unexpanded.
  const fs::path data = dir_.path() / "data dir $HOME %n";
  const Outcome o = run({"--data-dir", data.string(), "install-service"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  // systemd expands "$" variables and "%" specifiers in ExecStart; doubling each gives the literal
  // character. The folder name must appear as "data dir $$HOME %%n", within double quotes because
  // of its spaces.
  std::string quoted_dir = data.string();
  quoted_dir.replace(quoted_dir.find("$HOME"), 5, "$$HOME");
  quoted_dir.replace(quoted_dir.find("%n"), 2, "%%n");
  EXPECT_EQ(read_file(unit_file()),
            expected_unit(server_binary().string() + " --data-dir \"" + quoted_dir +
                          "\" service"));
  // The order counts as well as the content: the unit is enabled before it is started, and the
  // state query comes just before the start because its answer decides whether a start is needed.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "daemon-reload", "-q enable VelNorSyncServer.service", "daemon-reload",
                         "daemon-reload", "show --property=ActiveState --value VelNorSyncServer.service",
                         "start VelNorSyncServer.service"}));
  EXPECT_TRUE(fs::exists(state() / (std::string(kUnit) + ".enabled")));
  EXPECT_EQ(unit_state(), "active\n");
  EXPECT_FALSE(fs::exists(data)) << "the data directory is not touched";
}

TEST_F(ServiceManager, InstallUpdatesAnExistingServiceAndStartsItUnlessRunning) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "stopped");
    write_file(unit_file(),
               "[Unit]\nDescription=old\nAfter=postgresql.service network-online.target\n"
               "Wants=postgresql.service\n\n[Service]\n"
               "ExecStart=/old/program --data-dir /old service\nUser=sync\n");
    // The call record is cleared for each pass; otherwise the second pass would count the enable
    // and start calls of the first.
    fs::remove(state() / "calls");
    set_state(running ? "active" : "inactive");
    const Outcome o = run({"--data-dir", "/srv/velnor", "install-service"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const std::string unit = read_file(unit_file());
    // A path without special characters is written without quotes, unlike the one in the previous
    // test.
    EXPECT_NE(unit.find("ExecStart=" + server_binary().string() + " --data-dir /srv/velnor service\n"),
              std::string::npos)
        << unit;
    EXPECT_EQ(unit.find("/old/program"), std::string::npos);
    // The account and dependencies of the existing service stay; the network is added once.
    EXPECT_NE(unit.find("User=sync\n"), std::string::npos);
    // After= already lists network-online.target and stays as it was. Wants= does not, so a second
    // Wants= line is added beside the existing one. The old description is replaced.
    EXPECT_NE(unit.find("[Unit]\nDescription=岚序自建同步服务器：加密同步、账号管理和自动备份。\n"
                        "After=postgresql.service network-online.target\n"
                        "Wants=postgresql.service\nWants=network-online.target\n\n"),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("Description=岚序自建同步服务器"), std::string::npos);
    EXPECT_EQ(count("-q enable VelNorSyncServer.service"), 1);
    // A running service is not started again, so the new ExecStart is on disk while the old
    // process keeps running.
    EXPECT_EQ(count("start VelNorSyncServer.service"), running ? 0 : 1);
    EXPECT_EQ(unit_state(), "active\n");
  }
}

TEST_F(ServiceManager, InstallReportsTheManagersError) {
  write_file(state() / "fail-start", "Failed to start VelNorSyncServer.service: Access denied");
  const Outcome o = run({"--data-dir", "/srv/velnor", "install-service"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "Error: systemctl start VelNorSyncServer.service failed with exit status 1: Failed to "
            "start VelNorSyncServer.service: Access denied\n");
  EXPECT_TRUE(fs::exists(unit_file())) << "nothing is rolled back";
}

TEST_F(ServiceManager, WithoutSystemctlNothingIsInstalled) {
  auto environment = env();
  // This folder is not created, so the search finds no systemctl. The unit folder is still passed
  // on, which makes the missing unit file below show that the program gives up before writing
  // anything.
  environment["PATH"] = (dir_.path() / "empty").string();
  const Outcome o = run_server_program(
      {.args = {"--data-dir", "/srv/velnor", "install-service"}, .env = environment});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: systemctl was not found on PATH\n");
  EXPECT_FALSE(fs::exists(unit_file()));
}

TEST_F(ServiceManager, UninstallOfAMissingServiceFails) {
  const Outcome o = run({"uninstall-service"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: the service VelNorSyncServer is not installed (no unit file " +
                       unit_file().string() + ")\n");
  // The missing unit file is noticed before systemctl is run at all.
  EXPECT_TRUE(calls().empty());
}

TEST_F(ServiceManager, UninstallStopsPollsDisablesAndDeletes) {
  const struct {
    const char* name;
    std::string start_state;
    std::optional<std::string> stop_polls;
    // Counts the query made before the stop as well. An inactive unit needs that one alone; "3"
    // gives 1 + 4 = 5, and "never" gives 1 + 100 = 101.
    long expected_queries;
  } cases[] = {
      {"already stopped", "inactive", std::nullopt, 1},
      {"stops after three polls", "active", "3", 5},
      // 100 polls, 200 ms apart: about 20 seconds, then deleted all the same.
      {"never stops", "active", "never", 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state() / "calls");
    write_file(unit_file(), "[Service]\nExecStart=/x\n");
    set_state(c.start_state);
    // Removed first so that one case's setting does not carry over into a case that has none.
    fs::remove(state() / (std::string(kUnit) + ".stop-polls"));
    if (c.stop_polls) write_file(state() / (std::string(kUnit) + ".stop-polls"), *c.stop_polls);
    // Created here so that its absence after the run shows that the disable took effect.
    write_file(state() / (std::string(kUnit) + ".enabled"), "");
    const Outcome o = run({"uninstall-service"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(fs::exists(unit_file()));
    EXPECT_FALSE(fs::exists(state() / (std::string(kUnit) + ".enabled")));
    EXPECT_EQ(count("show --property=ActiveState --value VelNorSyncServer.service"),
              c.expected_queries);
    // A unit found inactive is not asked to stop. --no-block returns without waiting, which is why
    // the program has to poll the state itself.
    EXPECT_EQ(count("stop --no-block VelNorSyncServer.service"), c.start_state == "active" ? 1 : 0);
    const auto all = calls();
    // Must hold before the next line: with fewer than two calls, the unsigned size() - 2 would
    // wrap around. Disabling comes before the final reload, whether or not the service stopped in
    // time.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "-q disable VelNorSyncServer.service");
    EXPECT_EQ(all.back(), "daemon-reload");
  }
}

// A datagram socket standing in for systemd's notify socket.
class NotifySocket {
 public:
  // Datagrams keep message boundaries, so one recv() returns one notification. The path must fit
  // into sun_path with its terminating zero, or it would be cut and differ from path(). A failed
  // bind is recorded as a test failure, but the constructor still completes.
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind";
  }
  ~NotifySocket() { ::close(fd_); }

  // The next datagram, or empty after `patience`.
  std::string next(int patience_ms = 30000) {
    pollfd p{fd_, POLLIN, 0};
    // Covers both a timeout (0) and a poll error (-1), so recv() runs only when there is something
    // to read and cannot hang the test.
    if (::poll(&p, 1, patience_ms) <= 0) return {};
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

class ServiceEntry : public ::testing::Test {
 protected:
  // Imitates a start by systemd: a notify socket, and SYSTEMD_EXEC_PID holding the child's own
  // process id. That id is not known until the child exists, so it goes through env_with_own_pid
  // instead of env. VELNOR_LOG is removed so that the caller's setting cannot change what is
  // logged.
  ChildLaunch service_launch() const {
    return {.program = server_binary(),
            .args = {"--data-dir", data().string(), "service"},
            .env = {{"NOTIFY_SOCKET", notify_.path().string()}, {"VELNOR_LOG", std::nullopt}},
            .env_with_own_pid = {"SYSTEMD_EXEC_PID"}};
  }
  fs::path data() const { return dir_.path() / "data"; }

  std::vector<std::string> log_messages() const {
    std::vector<std::string> messages;
    for (const auto& e : read_log_events(data())) messages.push_back(e["fields"]["message"]);
    return messages;
  }

  TempDir dir_;
  // Must stay below dir_: members are initialised in declaration order and this one needs the
  // folder's path. Destruction runs the other way, closing the socket first.
  NotifySocket notify_{dir_.path() / "notify"};
};

TEST_F(ServiceEntry, ReportsRunningServesAndStopsOnSigterm) {
  // The second pass sends SIGTERM twice: a repeated request must not turn the orderly stop into a
  // failure or a death by signal.
  for (const int stops : {1, 2}) {
    SCOPED_TRACE(std::to_string(stops) + " stop requests");
    const PortLease port;
    write_config(data(), default_config(port.port()));
    Child service(service_launch(), dir_.path());
    EXPECT_EQ(notify_.next(), "READY=1");
    // READY=1 is sent before the port is open, so the test has to wait for the listener
    // separately.
    ASSERT_TRUE(eventually([&] { return listens(service.pid(), port.port()); })) << service.err();
    for (int i = 0; i < stops; ++i) service.signal(SIGTERM);
    EXPECT_EQ(notify_.next(), "STOPPING=1");
    EXPECT_EQ(service.wait_exit(), 0);
    EXPECT_EQ(service.err(), "");
    const auto messages = log_messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "service started"), messages.end());
    EXPECT_EQ(std::find(messages.begin(), messages.end(), "service stopped with error"),
              messages.end());
  }
}

TEST_F(ServiceEntry, AStopBeforeTheServerWaitsIsKept) {
  const PortLease port;
  write_config(data(), default_config(port.port()));
  Child service(service_launch(), dir_.path());
  // Receiving READY=1 means the stop request can already be caught; the signal that follows must
  // lead to an orderly exit even though startup is unfinished.
  EXPECT_EQ(notify_.next(), "READY=1");
  service.signal(SIGTERM);  // while logging and the database are still being set up
  EXPECT_EQ(notify_.next(), "STOPPING=1");
  EXPECT_EQ(service.wait_exit(), 0);
}

TEST_F(ServiceEntry, AFailedRunStopsWithExitCodeOneAndLogsTheError) {
  fs::create_directories(data());
  // Valid JSON with an address that is not IP:port, so the run fails on the value and not on
  // parsing. READY=1 still arrives first, followed by STOPPING=1, so the manager sees a complete
  // start and stop.
  write_file(data() / "config.json", R"({"listen": "nowhere"})");
  Child service(service_launch(), dir_.path());
  EXPECT_EQ(notify_.next(), "READY=1");
  EXPECT_EQ(notify_.next(), "STOPPING=1");
  EXPECT_EQ(service.wait_exit(), 1);
  EXPECT_EQ(service.err(), "Error: 监听地址须为 IP:端口: invalid socket address syntax\n")
      << "the journal shows it too";
  const auto events = read_log_events(data());
  ASSERT_FALSE(events.empty());
  // read_log_events() keeps file and line order, so this is the last event written: the failure
  // must be the end of the log.
  const auto& last = events.back();
  EXPECT_EQ(last["level"], "ERROR");
  EXPECT_EQ(last["target"], "velnor_sync_server::windows");
  EXPECT_EQ(last["fields"]["message"], "service stopped with error");
  EXPECT_EQ(last["fields"]["error"], "监听地址须为 IP:端口: invalid socket address syntax");
}

TEST_F(ServiceEntry, ALogThatCannotBeSetUpIsReportedOnStandardError) {
  const PortLease port;
  write_config(data(), default_config(port.port()));
  // A regular file in place of the folder makes the log setup fail with "Not a directory". With no
  // log to write to, stderr is the remaining place for the error.
  write_file(data() / "logs", "a file where the log folder goes");
  Child service(service_launch(), dir_.path());
  EXPECT_EQ(notify_.next(), "READY=1");
  EXPECT_EQ(notify_.next(), "STOPPING=1");
  EXPECT_EQ(service.wait_exit(), 1);
  EXPECT_EQ(service.err(), "Error: Not a directory\n");
}

TEST_F(ServiceEntry, OutsideTheServiceManagerTheCommandFails) {
  // INVOCATION_ID is inherited by every process a service starts: it proves nothing.
  ChildLaunch launch = service_launch();
  // Without this the child would still receive its own id and pass the check. The notify socket
  // stays set, so the refusal rests on the process id alone.
  launch.env_with_own_pid.clear();
  launch.env["SYSTEMD_EXEC_PID"] = "1";
  launch.env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
  // Two ways to fail the check: an id belonging to another process, and no variable at all.
  for (const auto& exec_pid : {std::optional<std::string>("1"), std::optional<std::string>()}) {
    launch.env["SYSTEMD_EXEC_PID"] = exec_pid;
    Child service(launch, dir_.path());
    EXPECT_EQ(service.wait_exit(), 1);
    EXPECT_EQ(service.err(),
              "Error: the service process could not connect to the service manager: it was not "
              "started by systemd as the main process of a service\n");
    // The child has already exited, so anything it sent would be queued by now; a short wait is
    // enough to show that nothing was.
    EXPECT_EQ(notify_.next(200), "") << "nothing is reported";
  }
}

}  // namespace
}  // namespace velnor::test
