// The machine-wide folder for programs' data, under which the server keeps its default data
// directory. Thread-safe as long as no thread changes the environment at the same time.
#pragma once

#include <filesystem>

namespace velnor::platform {

// The value of the environment variable `ProgramData` when it is set (an empty value gives an
// empty path), else /var/lib. Read anew at every call.
std::filesystem::path program_data_dir();

}  // namespace velnor::platform
