// velnor-sync-tray: starts velnor-sync-server from the same folder in tray mode, detached from
// any terminal, and ends at once: 0 when the server process started, 1 when it did not.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

constexpr const char* kServerProgram = "velnor-sync-server";

int launcher_main(int argc, char** argv) {
  try {
    const auto server = velnor::platform::current_program_path().replace_filename(kServerProgram);
    std::vector<std::string> args(argv + 1, argv + argc);
    args.push_back("tray");
    velnor::platform::start_detached(server, args);
    return 0;
  } catch (const std::exception& e) {
    // Nobody sees this when the launcher is started from a desktop entry; a terminal does.
    std::cerr << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) { return launcher_main(argc, argv); }
