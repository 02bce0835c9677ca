// The failure of a command word whose procedure is not built into this program.
#pragma once

#include <string_view>

namespace velnor::main {

// Throws common::Error "the command <word> is not available in this build".
[[noreturn]] void throw_unavailable(std::string_view word);

}  // namespace velnor::main
