// The real velnor-sync-server running in the background for one test.
//
// How to write an integration test: make a ServerProcess (it leases a loopback port, see
// PortLease, makes a private temporary directory, and starts nothing), adjust `config` (the
// default configuration listening on that port; TLS pairs and other files go in `dir()`), call
// `start_ready()`, talk to it with `send` (HTTP/1.1, h2c or TLS, see http_client.h), and
// check `log_events()` or the exit status from `stop()` / `wait()` when the test is about
// shutdown. Tests on both engines take their data directory from a TestDatabase
// (test_db.h) and call `TestDatabase::use_in(config)`. A server still running when the
// object goes is killed; one that ended though the test neither stopped it nor saw it end
// fails the test with its standard error.
//
// A ServerProcess belongs to one test thread; `send` may be called from several at once.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "files.h"
#include "http_client.h"
#include "net.h"
#include "program.h"

namespace velnor::test {

void write_config(const std::filesystem::path& data_dir, const nlohmann::ordered_json& config);

// Every line of the daily log files in `data_dir`/logs, parsed, oldest file first.
std::vector<nlohmann::json> read_log_events(const std::filesystem::path& data_dir);

class ServerProcess {
 public:
  // A leased port, a private temporary directory, and the data directory `data_dir` (by
  // default "data" inside the temporary directory); nothing is started.
  explicit ServerProcess(std::filesystem::path data_dir = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  unsigned short port() const { return lease_.port(); }
  // The process of the last start; -1 before the first.
  pid_t pid() const { return pid_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Written to data_dir()/config.json by start(); null writes no file.
  nlohmann::ordered_json config;

  // Starts `velnor-sync-server --data-dir <data_dir> <launch.args>` (the arguments default to
  // "run"), VELNOR_LOG removed and `launch.env` applied, `launch.input` on standard input;
  // standard output and error go to files (see out() and err()). May be called again once the
  // server has ended.
  void start(Launch launch = {});
  // start(), then waits until the server listens on the port; throws, with the server's
  // standard error, when it ends first or does not listen within a minute.
  void start_ready(Launch launch = {});
  // Waits until the server itself listens on the port (a listener of another process there
  // does not count); false when the server ended first or a minute passed.
  bool wait_listening();

  // Sends `signo` (SIGINT, SIGTERM, SIGKILL, ...) to the server.
  void signal(int signo);
  void interrupt() { signal(SIGINT); }
  bool running();
  // Waits for the server to end: its exit status (128 + signal when killed) and its
  // standard error.
  std::pair<int, std::string> wait();
  // Sends `signo` if the server runs, waits for it, and returns its exit status; after the
  // end it only returns the status again (-1 when never started).
  int stop(int signo = SIGINT);

  std::string out() const { return read_file(dir() / "server.out"); }
  std::string err() const { return read_file(dir() / "server.err"); }
  std::vector<nlohmann::json> log_events() const { return read_log_events(data_dir_); }
  // The last `lines` lines of the service log (request lines and errors alike) and of
  // standard error, as text: what a failed test prints, since both go with the temporary
  // directory.
  std::string log_tail(std::size_t lines = 40) const;

  Reply send(const Call& call, Protocol protocol = Protocol::http1) const {
    return test::send(port(), protocol, call);
  }

 private:
  TempDir dir_;
  std::filesystem::path data_dir_;
  PortLease lease_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool signalled_ = false;  // since the last start
};

}  // namespace velnor::test
