// Hints to the system's memory manager.
#pragma once

#include <cstddef>

namespace velnor::platform {

// Asks for the untouched pages of [data, data + size) to be backed by huge pages when they are
// first written, so that a buffer of tens of MiB faults in a few dozen times rather than
// thousands. A hint only: nothing happens where the system has no such pages. Thread-safe.
void advise_huge_pages(void* data, std::size_t size);

// Hands the allocator's free memory back to the system, so that it stops counting as the
// process's resident memory; what is in use stays where it is. It walks every arena under that
// arena's lock, which after a large load takes milliseconds: call it from background work,
// never per request. True when any memory was given back. Thread-safe.
bool release_free_memory();

}  // namespace velnor::platform
