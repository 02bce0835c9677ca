/*
 * Starts the server binary with fork and execve, and for a run to completion exchanges its streams
 * over three pipes. run_server_program spawns the child, closes its own copies of the child's
 * ends, pumps the streams until they close and reaps the child last, since a child blocked on a
 * full output pipe would never exit. spawn_server_program does the start alone and leaves the
 * descriptors and the reaping to its caller.
 */
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace velnor::test {

namespace {

// Call it right after the failed call, before anything else can change errno.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

struct Pipe {
  int read = -1;
  int write = -1;
  // Both ends are close-on-exec, so the child keeps only the copies made by dup2; a write end left
  // open in it would keep its standard input from ever ending. Nothing here closes them:
  // run_server_program and pump do.
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
    read = fds[0];
    write = fds[1];
  }
};

std::vector<std::string> child_environment(const Launch& launch) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Splits at the first equals sign, so a value may hold more of them: "A=b=c" gives A the value
    // "b=c".
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : launch.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Feeds `input` to `in` and collects `out` and `err` until both are closed.
void pump(int in, const std::string& input, int out, int err, Outcome& outcome) {
  std::size_t written = 0;
  // Closing at once lets a child that reads its input see the end of it.
  if (input.empty()) {
    ::close(in);
    in = -1;
  }
  while (out >= 0 || err >= 0 || in >= 0) {
    // poll skips negative descriptors, so a closed stream keeps its slot as -1.
    pollfd fds[3] = {{in, POLLOUT, 0}, {out, POLLIN, 0}, {err, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (in >= 0 && fds[0].revents != 0) {
      const ssize_t n = ::write(in, input.data() + written, input.size() - written);
      if (n > 0) written += std::size_t(n);
      // A child that closes its input early makes the write fail with EPIPE; that ends the
      // feeding, while its output is still read.
      if (n < 0 || written == input.size()) {
        ::close(in);
        in = -1;
      }
    }
    const std::pair<int*, std::string*> readers[] = {{&out, &outcome.out}, {&err, &outcome.err}};
    for (std::size_t i = 0; i < 2; ++i) {
      int& fd = *readers[i].first;
      if (fd < 0 || fds[i + 1].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        readers[i].second->append(buf, std::size_t(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        // Sets out or err itself through the pointer, which is how the loop learns that the stream
        // is done.
        fd = -1;
      }
    }
  }
}

}  // namespace

std::filesystem::path server_binary() { return VELNOR_SERVER_BINARY; }

pid_t spawn_server_program(const Launch& launch, int in, int out, int err) {
  const std::string program = server_binary().string();
  std::vector<std::string> args{program};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  const std::vector<std::string> env = child_environment(launch);
  // Built before the fork, as a child of a threaded process should not allocate before execve. The
  // pointers lead into args and env, which must stay unchanged until then.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  // An ignored signal stays ignored across execve, so the child resets SIGPIPE, which
  // run_server_program ignores.
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // The parent sees a failed chdir as exit status 126 and a failed execve as 127.
    if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

int exit_status_of(int wait_status) {
  // A child ended by SIGKILL, signal 9, gives 137.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

Outcome run_server_program(const Launch& launch) {
  Pipe in, out, err;
  ::signal(SIGPIPE, SIG_IGN);
  // The parent's copies of the child's ends are closed next: while it held a write end, out and
  // err would never reach their end and pump would not return.
  const pid_t pid = spawn_server_program(launch, in.read, out.write, err.write);
  ::close(in.read);
  ::close(out.write);
  ::close(err.write);

  Outcome outcome;
  pump(in.write, launch.input, out.read, err.read, outcome);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  outcome.status = exit_status_of(status);
  return outcome;
}

nlohmann::ordered_json default_config(unsigned short port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  return {{"listen", address},
          {"public_url", "http://" + address},
          {"database", "sqlite"},
          {"database_url", ""},
          {"registration", false},
          {"backup_enabled", true},
          {"backup_hours", 12},
          {"backup_days", 60},
          {"backup_max_mb", 2048},
          {"audit_days", 90},
          {"quota_mb", 75},
          {"tls_cert", ""},
          {"tls_key", ""}};
}

}  // namespace velnor::test
