/*
 * Runs the service entry on a second thread while the calling thread waits in poll and passes stop
 * requests to the registered handler. Two pipes feed that wait: the SIGTERM handler writes to one,
 * while registering a handler or finishing the entry writes to the other. The threads share one
 * static Dispatcher under its mutex, which carries the handler in and the last exit code out. A
 * handler can be registered only while the dispatcher runs, so the entry does it from inside.
 * Status reports bypass the loop and go straight to systemd's notification socket.
 */
#include "platform/service_dispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"

namespace velnor::platform {

struct ServiceStatusHandle {
  std::string name;
};

namespace {

// The one dispatcher of the process.
struct Dispatcher {
  std::mutex mutex;
  bool running = false;
  // Lives as long as the static dispatcher, so the pointer handed out at registration stays valid.
  ServiceStatusHandle handle;
  HandlerFunction handler;  // set by register_service_ctrl_handler
  int exit_code = 0;        // of the last STOPPED report
  int wake_write = -1;      // tells the dispatcher's thread that something changed
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

// Kept outside Dispatcher because a signal handler must not take its mutex.
std::atomic<int> stop_pipe_write{-1};

// Only async-signal-safe work is allowed here, so it writes one byte and puts errno back for the
// code it interrupted.
extern "C" void on_sigterm(int) {
  const int saved = errno;
  const char byte = 's';
  [[maybe_unused]] const auto n = ::write(stop_pipe_write.load(), &byte, 1);
  errno = saved;
}

bool started_as_service_main() {
  const char* pid = std::getenv("SYSTEMD_EXEC_PID");
  return pid != nullptr && std::to_string(::getpid()) == pid;
}

[[noreturn]] void throw_errno() { throw std::system_error(errno, std::system_category()); }

// Non-blocking matters at both ends: `drain` stops when a read finds the pipe empty, and a write
// to a full pipe cannot hang the signal handler.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno();
}

void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

void wake(int fd) {
  const char byte = 'w';
  [[maybe_unused]] const auto n = ::write(fd, &byte, 1);
}

bool notify(std::string_view message) {
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  if (socket_path == nullptr || *socket_path == '\0') return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socket_path);
  if (length >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket_path, length);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // the abstract namespace
  // The length leaves out the terminator, because in the abstract namespace every counted byte
  // belongs to the name. "/run/systemd/notify" has 19 characters, giving 2 + 19 = 21.
  const auto addr_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), addr_length);
  ::close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

}  // namespace

int start_service_ctrl_dispatcher(const ServiceTableEntry& entry) {
  if (!started_as_service_main())
    throw common::Error(
        "the service process could not connect to the service manager: it was not started by "
        "systemd as the main process of a service");
  Dispatcher& d = dispatcher();
  int stop[2], wakeup[2];
  make_pipe(stop);
  make_pipe(wakeup);
  // Set before the handler is installed, so a signal always finds a valid descriptor.
  stop_pipe_write = stop[1];
  struct sigaction action {};
  action.sa_handler = on_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, nullptr) != 0) throw_errno();
  {
    // Done before the thread starts, since the entry may register its handler at once.
    std::lock_guard lock(d.mutex);
    d.running = true;
    d.handle.name = entry.name;
    d.wake_write = wakeup[1];
  }

  std::atomic<bool> done = false;
  std::thread service([&] {
    entry.main({entry.name});
    // Set before the wake, so the loop sees it once poll returns.
    done = true;
    wake(wakeup[1]);
  });
  while (!done) {
    // A copy is called without the lock, because the handler may report a status, which takes the
    // same mutex.
    HandlerFunction handler;
    {
      std::lock_guard lock(d.mutex);
      handler = d.handler;
    }
    // A stop waits in its pipe until there is a handler to take it.
    pollfd fds[2] = {{wakeup[0], POLLIN, 0}, {handler ? stop[0] : -1, POLLIN, 0}};
    // SA_RESTART does not cover poll: a SIGTERM on this thread ends it with EINTR, and the next
    // round finds the byte in the pipe.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) drain(wakeup[0]);
    if (handler && fds[1].revents != 0) {
      drain(stop[0]);
      handler(SERVICE_CONTROL_STOP, 0, nullptr);
    }
  }
  service.join();

  int exit_code = 0;
  {
    std::lock_guard lock(d.mutex);
    exit_code = d.exit_code;
    d.running = false;
    d.handler = nullptr;
    d.wake_write = -1;
  }
  ::close(wakeup[0]);
  ::close(wakeup[1]);
  // The SIGTERM handler stays: a late stop finds its pipe still open and is dropped.
  return exit_code;
}

ServiceStatusHandle* register_service_ctrl_handler(std::string_view name, HandlerFunction handler) {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  if (!d.running || d.handle.name != name) return nullptr;
  d.handler = std::move(handler);
  // The loop may be polling with the stop pipe left out; this makes it pick up the handler and
  // start watching that pipe.
  wake(d.wake_write);
  return &d.handle;
}

bool set_service_status(ServiceStatusHandle* handle, const ServiceStatus& status) {
  if (handle == nullptr) return false;
  if (status.current_state == SERVICE_RUNNING) return notify("READY=1");
  if (status.current_state == SERVICE_STOPPED) {
    {
      Dispatcher& d = dispatcher();
      std::lock_guard lock(d.mutex);
      // Stored even when the notification cannot be sent, as the dispatcher returns it after the
      // entry ends.
      d.exit_code = static_cast<int>(status.win32_exit_code);
    }
    return notify("STOPPING=1");
  }
  return false;
}

}  // namespace velnor::platform
