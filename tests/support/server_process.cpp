/*
 * Runs a server on a data directory, with its standard streams on files, and follows it from start
 * to end. start writes the configuration and spawns the child, wait_listening polls it, and stop
 * signals and reaps it. pid_ and status_ carry the state: a set status_ means that the child has
 * been reaped, after which its pid may belong to another process and is neither signalled nor
 * waited for. running and wait can both reap, and whichever does so stores the status for the
 * rest.
 */
#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace velnor::test {

namespace fs = std::filesystem;

namespace {

// A descriptor for the child's standard streams, closed once the child has it.
class Fd {
 public:
  Fd(const fs::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
  }
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The last `count` lines of `text`.
std::string last_lines(const std::string& text, std::size_t count) {
  // Walks back one newline per line, past a final one. For "a\nb\nc\n" and a count of 2, start
  // goes from 5 to 3 to 1, and the result is "b\nc\n". Text with too few lines comes back whole.
  std::size_t start = text.size();
  if (start > 0 && text[start - 1] == '\n') --start;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t newline = start == 0 ? std::string::npos : text.rfind('\n', start - 1);
    if (newline == std::string::npos) return text;
    start = newline;
  }
  return text.substr(start + 1);
}

}  // namespace

void write_config(const fs::path& data_dir, const nlohmann::ordered_json& config) {
  fs::create_directories(data_dir);
  write_file(data_dir / "config.json", config.dump(2));
}

std::vector<nlohmann::json> read_log_events(const fs::path& data_dir) {
  std::vector<nlohmann::json> events;
  if (!fs::is_directory(data_dir / "logs")) return events;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(data_dir / "logs")) files.push_back(entry.path());
  // A directory is listed in no set order; sorting by path puts the events in file name order.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::istringstream lines(read_file(file));
    for (std::string line; std::getline(lines, line);) {
      // A line that is not valid JSON makes this throw.
      if (!line.empty()) events.push_back(nlohmann::json::parse(line));
    }
  }
  return events;
}

std::string ServerProcess::log_tail(std::size_t lines) const {
  std::string log;
  if (fs::is_directory(data_dir_ / "logs")) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(data_dir_ / "logs")) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) log += read_file(file);
  }
  return "---- service log, last " + std::to_string(lines) + " lines\n" + last_lines(log, lines) +
         "---- standard error, last " + std::to_string(lines) + " lines\n" + last_lines(err(), lines);
}

ServerProcess::ServerProcess(fs::path data_dir)
    : data_dir_(data_dir.empty() ? dir_.path() / "data" : std::move(data_dir)) {
  config = default_config(port());
}

ServerProcess::~ServerProcess() {
  if (pid_ <= 0 || status_) return;  // never started, or the test saw it end
  // When the child has ended, running() reaps it and sets status_, which the failure message below
  // relies on.
  if (running()) {
    stop(SIGKILL);
  } else if (!signalled_) {
    ADD_FAILURE() << "the server ended during the test (exit status " << *status_ << "): " << err();
  }
}

void ServerProcess::start(Launch launch) {
  if (pid_ > 0 && running()) throw std::logic_error("the server is already running");
  // Written at each start, so a change to config takes effect at the next one; a null config
  // leaves the file on disk as it is.
  if (!config.is_null()) write_config(data_dir_, config);
  std::vector<std::string> args{"--data-dir", data_dir_.string()};
  if (launch.args.empty()) launch.args = {"run"};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  launch.args = std::move(args);
  // Removes an inherited VELNOR_LOG, unless the test gave its own entry, which try_emplace leaves
  // alone.
  launch.env.try_emplace("VELNOR_LOG", std::nullopt);

  // With files instead of pipes, the server can write at any length while the test does other
  // work, and err() can be read at any time.
  write_file(dir() / "server.in", launch.input);
  const Fd in(dir() / "server.in", O_RDONLY);
  const Fd out(dir() / "server.out", O_WRONLY | O_CREAT | O_TRUNC);
  const Fd err(dir() / "server.err", O_WRONLY | O_CREAT | O_TRUNC);
  // A restart must forget the last run's status, or running() would report the new child as ended.
  status_.reset();
  signalled_ = false;
  pid_ = spawn_server_program(launch, in.get(), out.get(), err.get());
}

void ServerProcess::start_ready(Launch launch) {
  start(std::move(launch));
  if (wait_listening()) return;
  // Tells a timeout from an early end; in the second case status_ is already set for the message.
  if (running()) {
    stop(SIGKILL);
    throw std::runtime_error("the server did not listen within a minute: " + err());
  }
  throw std::runtime_error("the server ended (exit status " + std::to_string(*status_) +
                           ") before it listened: " + err());
}

bool ServerProcess::wait_listening() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    // Checked first, so a server that dies at startup ends the wait at once instead of after a
    // minute.
    if (!running()) return false;
    if (listens(pid_, port())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ServerProcess::signal(int signo) {
  if (pid_ <= 0 || status_) return;
  // Any signal sent here marks a later end as expected, so the destructor does not report it as a
  // failure.
  signalled_ = true;
  ::kill(pid_, signo);
}

bool ServerProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  // With WNOHANG this returns 0 while the child runs. A child can be reaped only once, so its
  // status is kept.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = exit_status_of(status);
    return false;
  }
  return true;
}

std::pair<int, std::string> ServerProcess::wait() {
  if (pid_ <= 0) throw std::logic_error("the server was never started");
  // A repeated call returns the stored status, as waitpid on a reaped child would fail.
  if (!status_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    status_ = exit_status_of(status);
  }
  return {*status_, err()};
}

int ServerProcess::stop(int signo) {
  if (pid_ <= 0) return -1;
  // A server that has already ended gets no signal, and its own status is returned.
  if (running()) signal(signo);
  return wait().first;
}

}  // namespace velnor::test
