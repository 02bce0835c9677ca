#include "common/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velnor::common {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (;;) {
    const auto end = text.find(separator);
    parts.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

std::optional<long long> parse_number(std::string_view text) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The file's one number, as v1's cgroup files hold it.
std::optional<long long> number_in(const fs::path& path) {
  const auto text = read_text(path);
  if (!text) return std::nullopt;
  const auto fields = words(*text);
  if (fields.size() != 1) return std::nullopt;
  return parse_number(fields[0]);
}

// CPUs in the calling thread's affinity mask; 0 when it cannot be read.
unsigned affinity_cpus() {
  // The kernel refuses a set smaller than its own mask (EINVAL): grow until it fits.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const int rc = ::sched_getaffinity(0, size, set);
    const int error = errno;
    const unsigned count = rc == 0 ? static_cast<unsigned>(CPU_COUNT_S(size, set)) : 0;
    CPU_FREE(set);
    if (rc == 0 || error != EINVAL) return count;
  }
  return 0;
}

// The quota in whole CPUs, rounded up. A quota far beyond any machine (cgroup files take up to
// 2^63) is clamped to what an unsigned holds before the cast, which would otherwise wrap it.
std::optional<unsigned> whole_cpus(std::optional<long long> quota, std::optional<long long> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  const long long cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<unsigned>(
      std::clamp<long long>(cpus, 1, std::numeric_limits<unsigned>::max()));
}

// The limit set on one cgroup directory: "max 100000" or "150000 100000" in v2's cpu.max; in
// v1 a quota of -1 is none.
std::optional<unsigned> group_limit(const fs::path& dir, bool v2) {
  if (v2) {
    const auto text = read_text(dir / "cpu.max");
    if (!text) return std::nullopt;
    const auto fields = words(*text);
    if (fields.size() != 2) return std::nullopt;
    return whole_cpus(parse_number(fields[0]), parse_number(fields[1]));
  }
  return whole_cpus(number_in(dir / "cpu.cfs_quota_us"), number_in(dir / "cpu.cfs_period_us"));
}

struct Mount {
  fs::path root;   // the hierarchy's directory shown there
  fs::path point;  // where, below the file system root
};

// The mount of the v2 hierarchy, or of the v1 hierarchy with the cpu controller. A mountinfo
// line: "id parent dev root point options [tags...] - fstype source super-options".
std::optional<Mount> find_mount(const std::string& mountinfo, bool v2) {
  std::istringstream in(mountinfo);
  for (std::string line; std::getline(in, line);) {
    const auto fields = words(line);
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || fields.end() - dash < 4) continue;
    const std::string& type = dash[1];
    const auto options = split(dash[3], ',');
    const bool match = v2 ? type == "cgroup2"
                          : type == "cgroup" &&
                                std::find(options.begin(), options.end(), "cpu") != options.end();
    if (match) return Mount{fields[3], fields[4]};
  }
  return std::nullopt;
}

// The lowest limit on the cgroup `group` (its path in the hierarchy) and the cgroups above it
// that the mount shows.
std::optional<unsigned> hierarchy_limit(const fs::path& root, const Mount& mount,
                                        const fs::path& group, bool v2) {
  const fs::path inside = group.lexically_relative(mount.root);
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;  // not under the mount
  fs::path dir = root / mount.point.relative_path();
  std::optional<unsigned> lowest = group_limit(dir, v2);
  for (const auto& part : inside) {
    if (part == ".") continue;
    dir /= part;
    if (const auto limit = group_limit(dir, v2); limit && (!lowest || *limit < *lowest)) {
      lowest = limit;
    }
  }
  return lowest;
}

}  // namespace

std::optional<unsigned> cgroup_cpu_limit(const std::filesystem::path& root) {
  const auto groups = read_text(root / "proc/self/cgroup");
  const auto mountinfo = read_text(root / "proc/self/mountinfo");
  if (!groups || !mountinfo) return std::nullopt;
  std::optional<unsigned> lowest;
  std::istringstream in(*groups);
  // "0::/path" names the v2 group; "3:cpu,cpuacct:/path" a v1 group and its controllers.
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const auto controllers = split(std::string_view(line).substr(first + 1, second - first - 1), ',');
    const bool v2 = line.compare(0, second + 1, "0::") == 0;
    if (!v2 && std::find(controllers.begin(), controllers.end(), "cpu") == controllers.end()) {
      continue;
    }
    const auto mount = find_mount(*mountinfo, v2);
    if (!mount) continue;
    const auto limit = hierarchy_limit(root, *mount, line.substr(second + 1), v2);
    if (limit && (!lowest || *limit < *lowest)) lowest = limit;
  }
  return lowest;
}

unsigned usable_cpus() {
  unsigned cpus = affinity_cpus();
  if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());
  if (const auto limit = cgroup_cpu_limit()) cpus = std::min(cpus, *limit);
  return std::max(1u, cpus);
}

}  // namespace velnor::common
