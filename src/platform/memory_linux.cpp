#include "platform/memory.h"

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

void* map_buffer(std::size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return nullptr;
  advise_huge_pages(data, size);
  return data;
}

void unmap_buffer(void* data, std::size_t size) { ::munmap(data, size); }

}  // namespace velnor::platform
