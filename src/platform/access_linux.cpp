/*
 * Turns the two descriptors into chmod modes and derives a new file's mode from its folder's
 * current bits.
 */
#include "platform/access.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace velnor::platform {

namespace {

[[noreturn]] void throw_errno() { throw std::system_error(errno, std::system_category()); }

}  // namespace

void set_security_descriptor(const std::filesystem::path& path, std::string_view sddl) {
  mode_t mode = 0;
  if (sddl == SDDL_PRIVATE) {
    mode = 0711;
  } else if (sddl == SDDL_USERS_READ) {
    mode = 0755;
  } else {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  }
  if (::chmod(path.c_str(), mode) != 0) throw_errno();
}

std::filesystem::perms inherited_file_perms(const std::filesystem::path& folder) {
  struct stat st {};
  // A bare file name has an empty parent path, on which stat would fail.
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  if (::stat(dir.c_str(), &st) != 0) throw_errno();
  // The mask drops execute and group or other write bits: 0711 leaves 0400, and owner write makes
  // it 0600.
  return static_cast<std::filesystem::perms>((st.st_mode & 0444) | 0200);
}

void make_new_files_private() { ::umask(066); }

}  // namespace velnor::platform
