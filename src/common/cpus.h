// How many CPUs this process may use, which sizes its thread pools. A process confined by
// `taskset`, a container's cpuset or a CPU quota would otherwise start threads for every core
// of the machine, each with memory of its own, and have them share a few CPUs.
// Thread-safe: each call reads the system's state anew.
#pragma once

#include <filesystem>
#include <optional>

namespace velnor::common {

// The CPUs in the calling thread's affinity mask (a new thread inherits it), lowered to the
// cgroup CPU limit below where one is set; at least 1.
unsigned usable_cpus();

// The CPU quota of the process's cgroups, in whole CPUs rounded up: the lowest of cgroup v2's
// `cpu.max` and v1's `cpu.cfs_quota_us` / `cpu.cfs_period_us` over the process's own cgroup and
// the cgroups above it. Read below `root` ("/" but in tests): proc/self/cgroup and
// proc/self/mountinfo name the groups and where their hierarchies are mounted. nullopt when no
// quota is set or nothing can be read.
std::optional<unsigned> cgroup_cpu_limit(const std::filesystem::path& root = "/");

}  // namespace velnor::common
