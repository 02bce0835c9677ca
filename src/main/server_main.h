// The entry of velnor-sync-server: parse, make the data directory absolute, run one command.
//
// Exit status: 0 when the command succeeded (or help/version was shown), 1 when it failed (the
// error report is on standard error), 2 for a usage error. Call once, from the main thread.
#pragma once

#include <filesystem>

namespace velnor::main {

int server_main(int argc, const char* const* argv);

// `path` against the current directory with "." and ".." collapsed and no trailing separator;
// fails for an empty path with "cannot make an empty path absolute".
std::filesystem::path absolute_data_dir(const std::filesystem::path& path);

}  // namespace velnor::main
