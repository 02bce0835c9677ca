/*
 * Finds and starts other programs on Linux and reports on the running one through /proc.
 * spawn_unwatched forks twice and learns of a failed exec through a pipe, while run_program and
 * start_detached use posix_spawn, which returns the error itself. run_program also drains the
 * child's two output pipes before it waits for the exit status. Failures of system calls become
 * std::system_error through throw_errno, whereas the searches report a missing program as nullopt.
 */
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

extern char** environ;

namespace velnor::platform {

namespace fs = std::filesystem;

namespace {

// Takes the code as an argument because posix_spawn returns its error instead of setting errno,
// and because cleanup calls may overwrite errno before the throw.
[[noreturn]] void throw_errno(int code) { throw std::system_error(code, std::system_category()); }

// The file type is checked as well, since folders usually pass X_OK too. The error_code overload
// makes a missing or unreadable path count as false instead of throwing.
bool is_executable_file(const fs::path& candidate) {
  std::error_code ec;
  return fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
}

// Reports `code` to the parent through the pipe and ends the (grand)child. Only
// async-signal-safe calls: the parent may run other threads.
[[noreturn]] void fail_child(int fd, int code) {
  // An int is far below the size up to which pipe writes are atomic, so the parent reads either
  // the whole code or nothing.
  ssize_t ignored = ::write(fd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

// The result points into `storage`, which must outlive it and stay unchanged. Program /bin/ls with
// the argument -l gives {"/bin/ls", "-l", nullptr}.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args,
                           std::vector<std::string>& storage) {
  storage.clear();
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only after `storage` is complete, since a later push_back could move the
  // texts.
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Ties the C object's destroy call to a scope, so that it also runs when an exception leaves
// run_program. Copying is off because two copies would destroy the same object.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Reads `out` and `err` until both are closed.
void collect(int out, int err, ProgramResult& result) {
  // A descriptor of -1 marks a stream as finished; poll ignores negative descriptors, so the other
  // one can go on alone.
  std::pair<int, std::string*> streams[] = {{out, &result.out}, {err, &result.err}};
  // Both pipes are served together. Reading one to its end first could leave the child blocked on
  // the other once that is full, and neither side would get further.
  while (streams[0].first >= 0 || streams[1].first >= 0) {
    pollfd fds[2] = {{streams[0].first, POLLIN, 0}, {streams[1].first, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    for (std::size_t i = 0; i < 2; ++i) {
      int& fd = streams[i].first;
      // Any event leads to a read, not just POLLIN: a hang-up without data shows up as a read of
      // 0, which closes the stream.
      if (fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        streams[i].second->append(buf, std::size_t(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        // `fd` is a reference into `streams`, so this is what ends the outer loop.
        fd = -1;
      }
    }
  }
}

}  // namespace

ProgramSearch default_program_search() {
  ProgramSearch search;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the folder stays empty, and find_program passes over it because it
  // is not absolute.
  if (!ec) search.program_dir = self.parent_path();
  search.fixed_dirs = {"/usr/bin", "/bin"};
  if (const char* path = std::getenv("PATH")) search.path_list = path;
  return search;
}

std::optional<fs::path> find_program(std::string_view name, const ProgramSearch& search) {
  auto in = [name](const fs::path& dir) -> std::optional<fs::path> {
    // This one test covers the empty and relative entries of all three sources.
    if (!dir.is_absolute()) return std::nullopt;
    fs::path candidate = dir / name;
    if (is_executable_file(candidate)) return candidate;
    return std::nullopt;
  };
  if (auto found = in(search.program_dir)) return found;
  for (const fs::path& dir : search.fixed_dirs) {
    if (auto found = in(dir)) return found;
  }
  // Walks the list one entry at a time. "/opt/bin::bin" yields "/opt/bin", "" and "bin", of which
  // only the first is searched. An empty list counts as one empty entry and ends in nullopt.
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
  // Built by hand from pointers into `path` and `args`, which both live until the function
  // returns. Allocating after the fork could deadlock on a lock that another thread held at that
  // moment.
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
    // The second fork lets the middle process end at once, so the program loses its parent and is
    // handed to the system's reaper.
    const pid_t program_pid = ::fork();
    if (program_pid < 0) fail_child(report[1], errno);
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be written twice.
    if (program_pid > 0) ::_exit(0);
    // A signal mask survives exec, so signals blocked in the calling thread would stay blocked in
    // the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Only the standard handles go with the program: the server's sockets, database and log
    // files close at the exec (the report pipe already does). A kernel without the call
    // leaves them open.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), environ);
    // Reached only when execve failed, since on success it does not return.
    fail_child(report[1], errno);
  }
  ::close(report[1]);
  int status = 0;
  // This wait is short, as the middle process exits right after its fork; it does not wait for the
  // program.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int code = 0;
  ssize_t got = 0;
  do {
    // Blocks until the last write end is closed, which is why the parent closed its own copy
    // first. A result of 0 means the exec succeeded, and a full int is the errno of the second
    // fork or the exec.
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) throw_errno(code);
}

fs::path current_program_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec);
  return path;
}

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) throw_errno(errno != 0 ? errno : ENOENT);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  std::size_t start = 0;
  // Arguments are separated by zero bytes. "prog\0-v\0" gives "prog" and "-v", and two zero bytes
  // in a row keep an empty argument in its place.
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  // The default list applies only when PATH is unset. A PATH that is set but empty finds nothing.
  std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    // An empty entry is the current folder, which a service program must not search.
    if (!folder.empty()) {
      fs::path candidate = fs::path(folder) / name;
      struct stat st {};
      // stat follows symbolic links, so a link to an executable file is accepted.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

ProgramResult run_program(const fs::path& program, const std::vector<std::string>& args) {
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the program; the copies that dup2 makes as
  // descriptors 1 and 2 do not carry the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) throw_errno(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    throw_errno(e);
  }
  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out[1], 1);
  ::posix_spawn_file_actions_adddup2(actions.get(), err[1], 2);
  std::vector<std::string> storage;
  const auto argv = argv_of(program.string(), args, storage);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are already closed by now. If they stayed open, collect would never
  // see the end of the streams.
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw_errno(spawned);
  }
  ProgramResult result;
  // Has to come before waitpid, as a child with more output than a pipe holds would otherwise
  // never exit. It lasts until each holder of the write ends is gone, including processes the
  // program itself started.
  collect(out[0], err[0], result);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_errno(errno);
  }
  // An exit with 3 gives 3, and an end by SIGKILL, signal 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void start_detached(const fs::path& program, const std::vector<std::string>& args) {
  SpawnAttributes attr;
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSID);
  std::vector<std::string> storage;
  const auto argv = argv_of(program.string(), args, storage);
  pid_t pid = -1;
  // glibc reports a failed exec as the result of posix_spawn itself.
  const int spawned = ::posix_spawn(&pid, program.c_str(), nullptr, attr.get(), argv.data(),
                                    environ);
  if (spawned != 0) throw_errno(spawned);
}

// The dumpable flag must be cleared before the abort, since the kernel looks at it when the signal
// ends the process.
void abort_process() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::abort();
}

}  // namespace velnor::platform
