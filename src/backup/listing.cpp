/*
 * Finds finished backups by name and file type, and deletes old ones by age and total size.
 * list_backups does the filtering and sorting, and prune_backups works on its result from the
 * back, so the newest-first order is what protects the latest backup. Sizes and times come from
 * that one listing, but each target is checked again just before it is unlinked. System call
 * failures surface as std::system_error carrying errno, apart from the first stat of the folder.
 */
#include "backup/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "common/error.h"
#include "security/text.h"

namespace velnor::backup {

namespace {

constexpr std::string_view kPrefix = "vnsync-";
constexpr std::string_view kSuffix = ".jsonl.gz";
constexpr std::size_t kUuidLength = 36;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

[[noreturn]] void throw_errno() { throw std::system_error(errno, std::system_category()); }

// Closes the directory stream on every way out of list_backups, including the throws inside its
// loop. Copying is disabled because two owners would close the same stream twice.
class DirHandle {
 public:
  explicit DirHandle(DIR* dir) : dir_(dir) {}
  ~DirHandle() { ::closedir(dir_); }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

std::uint64_t unix_seconds(const struct timespec& t) {
  if (t.tv_sec < 0) {
    throw common::Error("file modification time before Unix epoch");
  }
  return static_cast<std::uint64_t>(t.tv_sec);
}

// a - b in signed 64-bit arithmetic, saturating.
std::int64_t saturating_sub(std::int64_t a, std::uint64_t b) {
  // The 128-bit step holds any unsigned b exactly. Only the lower bound needs a check, because
  // subtracting a value that is not negative cannot exceed a.
  const __int128 d = static_cast<__int128>(a) - static_cast<__int128>(b);
  if (d < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

[[noreturn]] void invalid_target() { throw common::Error(std::string(kPruneTargetInvalid)); }

}  // namespace

bool is_backup_name(std::string_view name) {
  if (name.size() != kPrefix.size() + kUuidLength + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  const std::string_view uuid = name.substr(kPrefix.size(), kUuidLength);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // These positions split the 36 characters into groups of 8, 4, 4, 4 and 12, so a hyphen
    // anywhere else fails the hex test.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? uuid[i] != '-' : !is_hex(uuid[i])) return false;
  }
  return true;
}

nlohmann::json BackupEntry::to_json() const {
  return {{"name", name}, {"bytes", bytes}, {"created", created}};
}

std::filesystem::path backups_dir(const std::filesystem::path& data_dir) {
  return data_dir / "backups";
}

std::vector<BackupEntry> list_backups(const std::filesystem::path& data_dir) {
  const std::filesystem::path folder = backups_dir(data_dir);
  struct stat folder_stat;
  if (::stat(folder.c_str(), &folder_stat) != 0) return {};

  DirHandle dir(::opendir(folder.c_str()));
  if (dir.get() == nullptr) throw_errno();
  std::vector<BackupEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) throw_errno();
      break;
    }
    const std::string_view name = entry->d_name;
    if (!is_backup_name(name)) continue;
    // lstat: a symbolic link is never a backup, wherever it points.
    struct stat st;
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      throw_errno();
    }
    if (!S_ISREG(st.st_mode)) continue;
    entries.push_back({std::string(name), static_cast<std::uint64_t>(st.st_size),
                       unix_seconds(st.st_mtim)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const BackupEntry& a, const BackupEntry& b) {
    if (a.created != b.created) return a.created > b.created;
    return a.name > b.name;
  });
  return entries;
}

void prune_backups(const std::filesystem::path& data_dir, const config::Config& config) {
  const std::vector<BackupEntry> entries = list_backups(data_dir);
  // Throws when the folder does not exist, even though the listing above is then just empty.
  const std::filesystem::path root = std::filesystem::canonical(backups_dir(data_dir));

  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.bytes;
  // Saturation turns a huge setting into a limit that is practically never reached. A wrapped
  // product could be tiny and get good backups deleted.
  const std::uint64_t age_limit = saturating_mul(config.backup_days, 86400);
  const std::uint64_t size_limit = saturating_mul(config.backup_max_mb, 1u << 20);

  // Walks from the oldest entry down to index 1 and never reaches index 0, the newest. Three
  // entries visit 2 then 1; with one entry or none the body does not run.
  for (std::size_t i = entries.size(); i-- > 1;) {
    const BackupEntry& entry = entries[i];
    const std::int64_t age = saturating_sub(security::now_unix(), entry.created);
    // A file dated in the future has a negative age and counts as young. With 7 days the limit is
    // 604800 seconds, and an age of exactly that is still kept.
    const bool young = age < 0 || static_cast<std::uint64_t>(age) <= age_limit;
    if (young && total <= size_limit) continue;

    const std::filesystem::path target = root / entry.name;
    if (!is_backup_name(entry.name)) invalid_target();
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) throw_errno();
    if (S_ISLNK(st.st_mode)) invalid_target();
    if (!target.has_parent_path() || target.parent_path() != root) invalid_target();
    if (::unlink(target.c_str()) != 0) throw_errno();
    // Later, newer entries are judged against what remains. With three young files of 40 MiB and a
    // limit of 100, the total of 120 deletes the oldest, and the remaining 80 spares the next.
    total = entry.bytes > total ? 0 : total - entry.bytes;
  }
}

}  // namespace velnor::backup
