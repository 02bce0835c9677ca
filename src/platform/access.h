// Access lists of the directories the server writes.
//
// The server protects its folders with two security descriptors, given as SDDL text. Here they
// map onto permission bits: SDDL_PRIVATE gives the owner alone read and write access and lets
// every other user pass through without listing (0711), as every Windows user may traverse a
// folder it cannot read, so that the tray host of a desktop user reaches public/status.json;
// SDDL_USERS_READ lets every local user read and traverse (0755). A file created inside a
// folder inherits the folder's read access (see NewFile in platform/file.h): 0600 in a private
// folder. All functions are thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

namespace velnor::platform {

// Protected list: full access for Local System, Administrators and the owner, inherited inside.
inline constexpr std::string_view SDDL_PRIVATE =
    "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";

// SDDL_PRIVATE plus read and execute for the local users group.
inline constexpr std::string_view SDDL_USERS_READ =
    "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)(A;OICI;GRGX;;;BU)";

// Sets `sddl` as the protected access list of `path` (only the path itself; what lies inside
// keeps its own). `sddl` must be one of the two descriptors above, else std::system_error with
// EINVAL. An operating-system failure is a std::system_error with the system's code.
void set_security_descriptor(const std::filesystem::path& path, std::string_view sddl);

// Permission bits a new file in `folder` inherits: the folder's read bits plus owner write
// (0600 in a private folder, 0644 in a users-read one).
std::filesystem::perms inherited_file_perms(const std::filesystem::path& folder);

// Makes what the process creates from now on private to its owner unless it sets an access
// list itself, so that files of libraries (the SQLite database and its journal, log files)
// are 0600. Folders, the missing parents of a data directory among them, become 0711 like
// SDDL_PRIVATE: others may still pass through to public/. (umask 066.) Call once at the
// start, before any thread starts.
void make_new_files_private();

}  // namespace velnor::platform
