#include "platform/descriptors.h"

#include <sys/resource.h>

#include <algorithm>

namespace velnor::platform {

namespace {

// Beyond any number of connections one process serves; RLIM_INFINITY reads as this.
constexpr rlim_t kEnough = rlim_t{1} << 20;

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return static_cast<std::size_t>(std::min(limit.rlim_cur, kEnough));
}

}  // namespace velnor::platform
