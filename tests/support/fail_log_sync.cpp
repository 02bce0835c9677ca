// Test support, preloaded into the real server (LD_PRELOAD): the first sync of a SQLite log
// (a file whose name ends in "-wal") once the file named by VELNOR_TEST_FAIL_LOG_SYNC exists
// fails with EIO, without reaching the disk, as a write-back error that the kernel reports
// once; every other call goes to the system's.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

std::atomic<bool> failed{false};

bool fails_now(int fd) {
  if (failed.load()) return false;
  const char* trigger = std::getenv("VELNOR_TEST_FAIL_LOG_SYNC");
  if (trigger == nullptr || ::access(trigger, F_OK) != 0) return false;
  char link[64];
  char path[4096];
  const int n = std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t len = n > 0 ? ::readlink(link, path, sizeof path) : -1;
  if (len <= 0 || !std::string_view(path, static_cast<std::size_t>(len)).ends_with("-wal")) {
    return false;
  }
  return !failed.exchange(true);
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  if (fails_now(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

extern "C" int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  if (fails_now(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}
