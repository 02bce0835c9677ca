// The cgroup CPU quota, read from file trees laid out as /proc and /sys show them.
#include "common/cpus.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace velnor::common {
namespace {

namespace fs = std::filesystem;

// The fourth field is the root of the mount within the cgroup hierarchy, the fifth is where it is
// mounted. With / as the root, a group path is appended whole: /app is looked up in
// sys/fs/cgroup/app.
constexpr const char* kV2Mount =
    "25 1 0:22 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
// The cpu and cpuset controllers have separate mounts, and the tmpfs above them is no cgroup
// mount. The CPU quota must come from the second line, whose directory name itself contains a
// comma.
constexpr const char* kV1Mounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "34 32 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";

// The name doubles as test name and as part of a directory name, so it must be unique and made of
// letters, digits and underscores.
struct Case {
  const char* name;
  std::string cgroup;     // proc/self/cgroup
  std::string mountinfo;  // proc/self/mountinfo
  // Keys have no leading slash: joining an absolute path to root_ would discard root_ and write to
  // the real file system.
  std::map<std::string, std::string> files;  // below the root
  std::optional<unsigned> limit;
};

// A limit is quota divided by period, rounded up: 150000 / 100000 is 1.5 and gives 2. In a chain
// the lowest wins: 400000 / 50000 allows 8, but the parent's 300000 / 100000 holds it to 3.
// 4294967296000 / 1000 is one more than a 32-bit unsigned can hold, hence the clamp to 4294967295.
// With the largest quota, adding period - 1 before dividing would overflow a signed 64-bit
// integer.
const Case kCases[] = {
    {"V2OwnGroupRoundsUp", "0::/system.slice/velnor.service\n", kV2Mount,
     {{"sys/fs/cgroup/system.slice/velnor.service/cpu.max", "150000 100000\n"}}, 2},
    {"V2UnderHalfACpuIsOne", "0::/app\n", kV2Mount,
     {{"sys/fs/cgroup/app/cpu.max", "50000 100000\n"}}, 1},
    {"V2NoQuota", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
     std::nullopt},
    {"V2AParentsQuotaHolds", "0::/a/b\n", kV2Mount,
     {{"sys/fs/cgroup/a/cpu.max", "300000 100000\n"},
      {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}},
     3},
    {"V2TheLowestOfTheChainHolds", "0::/a/b\n", kV2Mount,
     {{"sys/fs/cgroup/a/cpu.max", "300000 100000\n"},
      {"sys/fs/cgroup/a/b/cpu.max", "400000 50000\n"}},
     3},
    {"V2AQuotaBeyondAnUnsignedIsClamped", "0::/app\n", kV2Mount,
     {{"sys/fs/cgroup/app/cpu.max", "4294967296000 1000\n"}}, 4294967295u},
    {"V2TheLargestQuotaDoesNotOverflow", "0::/app\n", kV2Mount,
     {{"sys/fs/cgroup/app/cpu.max", "9223372036854775807 1000000\n"}}, 4294967295u},
    {"V2InACgroupNamespace", "0::/\n", kV2Mount, {{"sys/fs/cgroup/cpu.max", "200000 100000\n"}},
     2},
    {"V1CpuController", "5:cpuset:/\n4:cpu,cpuacct:/docker/x\n", kV1Mounts,
     {{"sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_quota_us", "250000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}},
     3},
    {"V1NoQuota", "4:cpu,cpuacct:/\n", kV1Mounts,
     {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
     std::nullopt},
    {"V1MountOfASubtree", "4:cpu,cpuacct:/docker/x\n",
     "33 32 0:30 /docker/x /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpuacct,cpu\n",
     {{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
      {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
     1},
    {"HybridTakesTheV1Quota", "4:cpu,cpuacct:/\n0::/\n",
     std::string(kV1Mounts) + "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
     {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "400000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
     4},
    {"AGroupOutsideTheMountIsNotRead", "0::/elsewhere\n",
     "25 1 0:22 /mine /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
     {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, std::nullopt},
    {"NoCgroupMounted", "0::/app\n", "", {{"sys/fs/cgroup/app/cpu.max", "100000 100000\n"}},
     std::nullopt},
    {"UnreadableQuota", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "lots\n"}},
     std::nullopt},
};

class CgroupCpuLimit : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The process id and the case name keep the trees of test processes running side by side
    // apart.
    root_ = fs::temp_directory_path() /
            ("velnor-cpus-" + std::to_string(::getpid()) + "-" + GetParam().name);
    // Process ids are reused, so a tree left by a run that died before TearDown could otherwise
    // add stray files.
    fs::remove_all(root_);
    write("proc/self/cgroup", GetParam().cgroup);
    write("proc/self/mountinfo", GetParam().mountinfo);
    for (const auto& [path, text] : GetParam().files) write(path, text);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& path, const std::string& text) {
    // An ofstream creates the file but not its directories.
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text;
  }

  fs::path root_;
};

TEST_P(CgroupCpuLimit, ReadsTheQuota) { EXPECT_EQ(cgroup_cpu_limit(root_), GetParam().limit); }

INSTANTIATE_TEST_SUITE_P(Trees, CgroupCpuLimit, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The parameterised cases run as the suite Trees/CgroupCpuLimit, so this plain test shares the
// name without using the fixture.
TEST(CgroupCpuLimit, NothingToReadIsNoLimit) {
  EXPECT_EQ(cgroup_cpu_limit("/nonexistent-velnor-root"), std::nullopt);
}

}  // namespace
}  // namespace velnor::common
