/*
 * Holds a name through an exclusive flock on an open lock file. The constructor derives the path,
 * opens the file and tries the lock without waiting; a failure of either call is kept in error_
 * and leaves no descriptor open.
 */
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace velnor::platform {

namespace {

// "Local\NAME" (the session's namespace) -> the lock file of NAME.
std::filesystem::path lock_path(std::string_view name) {
  constexpr std::string_view kLocal = "Local\\";
  if (name.starts_with(kLocal)) name.remove_prefix(kLocal.size());
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path folder = runtime != nullptr && *runtime != '\0'
                                     ? std::filesystem::path(runtime)
                                     : std::filesystem::temp_directory_path();
  return folder / (std::string(name) + ".lock");
}

}  // namespace

NamedMutex::NamedMutex(std::string_view name) {
  std::error_code ec;
  const std::filesystem::path path = lock_path(name);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = static_cast<std::uint32_t>(errno);
    return;
  }
  // The lock belongs to this open of the file, so a second NamedMutex of the same name within this
  // process is refused too.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    error_ = errno == EWOULDBLOCK ? ERROR_ALREADY_EXISTS : static_cast<std::uint32_t>(errno);
    close();
  }
}

NamedMutex::~NamedMutex() { close(); }

void NamedMutex::close() {
  // Closing releases the lock but leaves the file behind, so its existence does not mean the name
  // is held.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace velnor::platform
