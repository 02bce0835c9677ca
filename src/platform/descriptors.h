// The process's limit on open file descriptors.
//
// A server holds one descriptor per connection; the common soft limit (1024) is far below what
// the system allows a process, so the server raises it once at start. Thread-safe.
#pragma once

#include <cstddef>

namespace velnor::platform {

// Raises the soft limit to the hard limit (a failure leaves it as it was).
void raise_descriptor_limit();

// The soft limit in force now.
std::size_t descriptor_limit();

}  // namespace velnor::platform
