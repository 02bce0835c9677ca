// Hints to the system's memory manager.
#pragma once

#include <cstddef>

namespace velnor::platform {

// Asks for the untouched pages of [data, data + size) to be backed by huge pages when they are
// first written, so that a buffer of tens of MiB faults in a few dozen times rather than
// thousands. A hint only: nothing happens where the system has no such pages. Thread-safe.
void advise_huge_pages(void* data, std::size_t size);

// Sets the allocator up for a long-running server with threads; call it once, at the start of
// the program, before any other thread. Left alone, glibc gives each thread an arena of its own
// (up to eight per core of the machine), and a block freed in one stays there as that arena's
// free top: `free` trims a top only past the trim threshold, which glibc raises with its mmap
// threshold to the largest block freed so far (a request body of tens of MiB), and
// `release_free_memory` trims only the main heap's. Memory kept that way grows with the number
// of threads that have met a large body; bounding the arenas bounds it.
void configure_allocator();

// A mapping of its own of at least `size` bytes, for a large buffer that lives briefly, with the
// advice of `advise_huge_pages`; nullptr when the system has no memory for it. `unmap_buffer`
// with the same size gives it back to the system at once. Thread-safe.
void* map_buffer(std::size_t size);
void unmap_buffer(void* data, std::size_t size);

// Hands the allocator's free memory back to the system, so that it stops counting as the
// process's resident memory; what is in use stays where it is. It walks every arena under that
// arena's lock, which after a large load takes milliseconds: call it from background work,
// never per request. True when any memory was given back. Thread-safe.
bool release_free_memory();

}  // namespace velnor::platform
