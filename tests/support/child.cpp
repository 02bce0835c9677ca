/*
 * Starts a program with fork and exec, with its output going to two files, and learns of its end
 * by polling waitpid. The exit is collected in running(), which keeps it in status_; wait_exit()
 * and the destructor both go through that call. out() and err() read the files anew each time, so
 * they also work while the child is still writing.
 */
#include "child.h"

#include "files.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace velnor::test {

namespace fs = std::filesystem;

Child::Child(const ChildLaunch& launch, const fs::path& output_dir) {
  static int counter = 0;
  // Keeps file names apart between test processes and within one: the second child of process 4242
  // writes child-4242-2.out.
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  out_ = output_dir / ("child-" + tag + ".out");
  err_ = output_dir / ("child-" + tag + ".err");
  std::vector<std::string> args{launch.program.string()};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in `args`, which must stay unchanged until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // O_CLOEXEC closes this descriptor at exec; the copies that dup2 makes as 1 and 2 don't inherit
  // the flag and stay open.
  const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0 || err < 0) throw std::system_error(errno, std::generic_category(), "open");
  pid_ = ::fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    for (const auto& [name, value] : launch.env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // exec keeps the process id, so the value still holds in the new program.
    for (const auto& name : launch.env_with_own_pid)
      ::setenv(name.c_str(), std::to_string(::getpid()).c_str(), 1);
    // Groups go first: after setuid to an ordinary user the process may no longer change them.
    // Exit status 126 means the user or group couldn't be set, 127 that exec failed.
    if (launch.gid && (::setgroups(0, nullptr) != 0 || ::setgid(*launch.gid) != 0)) ::_exit(126);
    if (launch.uid && ::setuid(*launch.uid) != 0) ::_exit(126);
    ::execv(args[0].c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
}

Child::~Child() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit();
  }
}

void Child::signal(int sig) { ::kill(pid_, sig); }

bool Child::running() {
  // A collected child can't be waited for again, so the stored status answers from here on.
  if (status_) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    // A child killed by SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds patience) {
  // When time runs out the child keeps running and the result is nullopt.
  eventually([this] { return !running(); }, patience);
  return status_;
}

std::string Child::err() const { return read_file(err_); }
std::string Child::out() const { return read_file(out_); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (true) {
    // Checked before the clock, so the condition is tried at least once, even with no patience.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

fs::path stand_ins_dir() { return VELNOR_STAND_INS_DIR; }

}  // namespace velnor::test
