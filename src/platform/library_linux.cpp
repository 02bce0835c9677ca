/*
 * Wraps the dynamic loader: the handle from opening serves symbol lookups until it is closed.
 */
#include "platform/library.h"

#include <dlfcn.h>

namespace velnor::platform {

void* open_library(const char* soname, std::string* why) {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr && why != nullptr) {
    // dlerror clears its message as it returns it, so it is called just once.
    const char* reason = ::dlerror();
    *why = reason != nullptr ? reason : "unknown error";
  }
  return library;
}

void close_library(void* library) { ::dlclose(library); }

void* find_symbol(void* library, const char* name) { return ::dlsym(library, name); }

}  // namespace velnor::platform
