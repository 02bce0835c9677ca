// Help and usage texts of the command line, laid out from a CLI11 definition.
//
// Layout: description, usage line, then the sections Commands, Arguments and Options, each
// entry's help text aligned in one column. Options of the program that its command words
// accept as well (--data-dir) are listed under every command word; options without a group
// are hidden. Pure functions.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace velnor::main {

// "Usage: velnor-sync-server restore [OPTIONS] <FILE>"
std::string usage_line(const CLI::App& app);

// The whole help of the program or of one command word, ending with a line feed.
std::string help_text(const CLI::App& app);

}  // namespace velnor::main
