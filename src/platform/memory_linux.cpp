#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace velnor::platform {

void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t from = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t to = (begin + size) & ~(kHugePage - 1);
  // Only whole huge pages inside the range: the advice must not reach a neighbour's memory.
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void configure_allocator() {
  // The main heap and one more, whatever the number of threads. A fixed mmap threshold gives
  // back more (every block of a MiB and up, at once) but maps and faults in the body of each
  // bundle of a MiB or more anew: a 1 MiB bundle's upload took a fifth longer.
  constexpr int kArenas = 2;
  ::mallopt(M_ARENA_MAX, kArenas);
}

void* map_buffer(std::size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return nullptr;
  advise_huge_pages(data, size);
  return data;
}

void unmap_buffer(void* data, std::size_t size) { ::munmap(data, size); }

bool release_free_memory() {
  // Whole free pages inside every arena and the top of the main heap. The free top of another
  // arena stays: glibc trims it only in `free`, past the trim threshold.
  return ::malloc_trim(0) != 0;
}

}  // namespace velnor::platform
