// Hints to the system's memory manager.
#pragma once

#include <cstddef>

namespace velnor::platform {

// Asks for the untouched pages of [data, data + size) to be backed by huge pages when they are
// first written, so that a buffer of tens of MiB faults in a few dozen times rather than
// thousands. A hint only: nothing happens where the system has no such pages. Thread-safe.
void advise_huge_pages(void* data, std::size_t size);

// A mapping of its own of at least `size` bytes, for a large buffer that lives briefly, with the
// advice of `advise_huge_pages`; nullptr when the system has no memory for it. `unmap_buffer`
// with the same size gives it back to the system at once. Thread-safe.
void* map_buffer(std::size_t size);
void unmap_buffer(void* data, std::size_t size);

}  // namespace velnor::platform
