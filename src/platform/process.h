// Processes: the running program's own path and command line, finding a program on PATH,
// running one to completion with its output captured, and starting one detached.
//
// Every operating-system failure is a std::system_error with the system's code; a program that
// cannot be found is one with ENOENT. All functions are thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::platform {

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

}  // namespace velnor::platform
