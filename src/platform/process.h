// Starting a helper program that outlives the request that started it.
//
// The server starts helpers (the service restart) by a bare program name, looked up in a fixed
// order that never includes the current directory, so a program planted in the working
// directory is never run. All functions are thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::platform {

// Where find_program looks, in this order: `program_dir`, each of `fixed_dirs`, then each
// entry of `path_list` (a PATH value, entries separated by ":") that is an absolute path;
// empty and relative entries are skipped, as they name the current directory.
struct ProgramSearch {
  std::filesystem::path program_dir;
  std::vector<std::filesystem::path> fixed_dirs;
  std::string path_list;
};

// This process's search: the folder of the running program, /usr/bin, /bin, then $PATH.
ProgramSearch default_program_search();

// The first `dir/name` of the search that is a regular file this process may execute.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const ProgramSearch& search);

// Starts `program` with `args` after its own name. The child inherits the environment, the
// current directory and the standard handles (no new session or process group); no other
// descriptor of this process, and the signal mask starts empty. Nobody waits for it: an intermediate process that ends at once is
// reaped here, and the program, handed to the system's reaper, never stays a zombie of this
// process. Returns once the program runs; throws std::system_error when it cannot be started
// (the exec's failure included).
void spawn_unwatched(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace velnor::platform
