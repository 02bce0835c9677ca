// A named mutex that tells whether another process of the session holds the same name, as a
// single-instance guard.
//
// "Local\NAME" is an exclusive flock on NAME.lock in $XDG_RUNTIME_DIR (the session's own
// folder), else in the temporary folder. The lock file is opened close-on-exec, so programs
// this process starts do not keep the name held. Not thread-safe; one owner.
#pragma once

#include <cstdint>
#include <string_view>

namespace velnor::platform {

inline constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;

class NamedMutex {
 public:
  // Creates (and holds) the name. `error()` tells how: 0, ERROR_ALREADY_EXISTS when another
  // process holds it (nothing is held then), or the system's error code when it failed.
  explicit NamedMutex(std::string_view name);
  ~NamedMutex();  // releases the name
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  std::uint32_t error() const { return error_; }
  // Releases the name now; the destructor then does nothing.
  void close();

 private:
  int fd_ = -1;
  std::uint32_t error_ = 0;
};

}  // namespace velnor::platform
