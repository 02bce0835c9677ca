// Shared libraries opened at run time by their soname, and the functions looked up in them.
// A library stays open for the life of the process unless closed explicitly. Thread-safe.
#pragma once

#include <string>

namespace velnor::platform {

// The handle of `soname`, or nullptr with the loader's reason in `why` (when given).
void* open_library(const char* soname, std::string* why = nullptr);
void close_library(void* library);

// The address of `name` in `library`, or nullptr.
void* find_symbol(void* library, const char* name);

// Sets `slot` to the function `name` of `library`; false when it has none.
template <typename Function>
bool find_function(Function& slot, void* library, const char* name) {
  slot = reinterpret_cast<Function>(find_symbol(library, name));
  return slot != nullptr;
}

}  // namespace velnor::platform
