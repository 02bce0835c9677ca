#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

extern char** environ;

namespace velnor::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(int code) { throw std::system_error(code, std::system_category()); }

bool is_executable_file(const fs::path& candidate) {
  std::error_code ec;
  return fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
}

// Reports `code` to the parent through the pipe and ends the (grand)child. Only
// async-signal-safe calls: the parent may run other threads.
[[noreturn]] void fail_child(int fd, int code) {
  ssize_t ignored = ::write(fd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

ProgramSearch default_program_search() {
  ProgramSearch search;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) search.program_dir = self.parent_path();
  search.fixed_dirs = {"/usr/bin", "/bin"};
  if (const char* path = std::getenv("PATH")) search.path_list = path;
  return search;
}

std::optional<fs::path> find_program(std::string_view name, const ProgramSearch& search) {
  auto in = [name](const fs::path& dir) -> std::optional<fs::path> {
    if (!dir.is_absolute()) return std::nullopt;
    fs::path candidate = dir / name;
    if (is_executable_file(candidate)) return candidate;
    return std::nullopt;
  };
  if (auto found = in(search.program_dir)) return found;
  for (const fs::path& dir : search.fixed_dirs) {
    if (auto found = in(dir)) return found;
  }
  std::string_view rest = search.path_list;
  while (true) {
    const std::size_t colon = rest.find(':');
    if (auto found = in(fs::path(rest.substr(0, colon)))) return found;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

void spawn_unwatched(const fs::path& program, const std::vector<std::string>& args) {
  // Everything the children need is built before the fork.
  const std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The write end closes at the program's exec; an errno arriving instead is the failure.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw_errno(errno);
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw_errno(code);
  }
  if (middle == 0) {
    ::close(report[0]);
    const pid_t program_pid = ::fork();
    if (program_pid < 0) fail_child(report[1], errno);
    if (program_pid > 0) ::_exit(0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Only the standard handles go with the program: the server's sockets, database and log
    // files close at the exec (the report pipe already does). A kernel without the call
    // leaves them open.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), environ);
    fail_child(report[1], errno);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int code = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) throw_errno(code);
}

}  // namespace velnor::platform
