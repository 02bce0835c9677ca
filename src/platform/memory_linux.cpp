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

bool release_free_memory() {
  // Not only the top of the main heap: malloc_trim also gives back the whole free pages inside
  // every arena, where most of a finished load's memory lies.
  return ::malloc_trim(0) != 0;
}

}  // namespace velnor::platform
