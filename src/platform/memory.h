// Hints to the system's memory manager.
#pragma once

#include <cstddef>

namespace velnor::platform {

// Asks for the untouched pages of [data, data + size) to be backed by huge pages when they are
// first written, so that a buffer of tens of MiB faults in a few dozen times rather than
// thousands. A hint only: nothing happens where the system has no such pages. Thread-safe.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace velnor::platform
