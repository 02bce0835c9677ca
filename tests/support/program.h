// Runs the real velnor-sync-server binary as a child process and captures what it did.
//
// The child gets this process's environment with the given changes, the given working
// directory and `input` on standard input; standard output and error are captured whole.
// Thread-compatible: one call per thread at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velnor::test {

// The configuration the defaults give, listening on 127.0.0.1:`port`.
nlohmann::ordered_json default_config(unsigned short port);

struct Outcome {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct Launch {
  std::vector<std::string> args;  // after the program's path
  // Variables to set; a nullopt value removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  std::filesystem::path cwd;  // empty: this process's working directory
  std::string input;
};

// The path of the server binary under test.
std::filesystem::path server_binary();

// Runs the server binary to completion.
Outcome run_server_program(const Launch& launch);

// Starts the server binary with `launch` (its `input` aside) and the descriptors `in`, `out`
// and `err` as standard input, output and error; returns the child's id.
pid_t spawn_server_program(const Launch& launch, int in, int out, int err);
// The status a child ended with: its exit status, or 128 + the signal that ended it.
int exit_status_of(int wait_status);

}  // namespace velnor::test
