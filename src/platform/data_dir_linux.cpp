/*
 * Chooses the data folder from the environment, copying the value so the result outlives later
 * changes.
 */
#include "platform/data_dir.h"

#include <cstdlib>

namespace velnor::platform {

std::filesystem::path program_data_dir() {
  const char* value = std::getenv("ProgramData");
  return value != nullptr ? std::filesystem::path(value) : std::filesystem::path("/var/lib");
}

}  // namespace velnor::platform
