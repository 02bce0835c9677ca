#include "backup/snapshot.h"

#include <string>
#include <string_view>
#include <system_error>

#include "backup/listing.h"
#include "security/random.h"

namespace velnor::backup {

namespace {

constexpr std::string_view kPrefix = "snapshot-";
constexpr std::size_t kUuidLength = 36;
// The copy itself, and what SQLite may make beside it (its log and the log's index, for the
// moment its journal mode is switched; a rollback journal).
constexpr std::string_view kEndings[] = {".sqlite", ".sqlite-wal", ".sqlite-shm",
                                         ".sqlite-journal"};

bool is_snapshot_name(std::string_view name) {
  if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + kUuidLength) return false;
  const std::string_view ending = name.substr(kPrefix.size() + kUuidLength);
  for (const std::string_view e : kEndings) {
    if (ending == e) return true;
  }
  return false;
}

// With the folder's lock alone no backup runs: every copy there is a leftover.
void remove_stale(const std::filesystem::path& folder, platform::FolderLock& lock) {
  if (!lock.try_lock_alone()) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (is_snapshot_name(it->path().filename().native()) && it->is_regular_file(ignored)) {
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

}  // namespace

SnapshotFile::SnapshotFile(const std::filesystem::path& folder) : lock_(folder) {
  remove_stale(folder, lock_);
  lock_.lock_shared();
  path_ = folder / (std::string(kPrefix) + security::new_uuid() + std::string(kEndings[0]));
  platform::NewFile file(path_);
  file.close();
}

SnapshotFile::~SnapshotFile() {
  const std::string base = path_.native();
  for (const std::string_view ending : kEndings) {
    std::error_code ignored;  // a failure to delete is of no use to report
    std::filesystem::remove(base.substr(0, base.size() - kEndings[0].size()) + std::string(ending),
                            ignored);
  }
}

void remove_stale_snapshots(const std::filesystem::path& data_dir) {
  const std::filesystem::path folder = backups_dir(data_dir);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return;
  try {
    platform::FolderLock lock(folder);
    remove_stale(folder, lock);
  } catch (const std::system_error&) {
    // Left to the next backup or start.
  }
}

}  // namespace velnor::backup
