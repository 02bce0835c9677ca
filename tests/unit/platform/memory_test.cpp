#include "platform/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace velnor::platform {
namespace {

// Free memory below a block still in use stays with the allocator however much it is: only
// the release gives it back.
TEST(ReleaseFreeMemory, GivesBackFreePagesBelowABlockInUse) {
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 32768; ++i) blocks.push_back(std::make_unique_for_overwrite<char[]>(1000));
  for (auto& block : blocks) std::fill_n(block.get(), 1000, 'x');
  const auto in_use = std::make_unique_for_overwrite<char[]>(1000);
  blocks.clear();
  EXPECT_TRUE(release_free_memory());
  // Nothing left to give back is no failure.
  release_free_memory();
}

}  // namespace
}  // namespace velnor::platform
