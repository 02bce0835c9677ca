// Processes: starting a helper program that outlives the request that started it; the running
// program's own path and command line; running a program to completion with its output
// captured; starting one detached in a session of its own.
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

// The full path of the running program's file.
std::filesystem::path current_program_path();

// The arguments the process was started with, its own program name first.
std::vector<std::string> own_command_line();

// The first executable file named `name` in the folders of PATH; nullopt when there is none.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

struct ProgramResult {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// Runs `program` with `args` (after its own name) to its end, standard input empty, and
// collects what it wrote to standard output and error. Inherits the environment.
ProgramResult run_program(const std::filesystem::path& program,
                          const std::vector<std::string>& args);

// Starts `program` with `args` (after its own name) in a session of its own, so that it has no
// controlling terminal, and does not wait for it; it inherits the environment, the current
// folder and the standard handles. Fails when the program cannot be run (missing, not
// executable).
void start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Ends the process at once by SIGABRT, which a service manager counts as an abnormal end:
// no destructor, exit handler or flush of the process's own runs, and no core is written (a
// core of the server would hold its TLS key and what requests in flight carried).
[[noreturn]] void abort_process();

}  // namespace velnor::platform
