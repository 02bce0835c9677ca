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

// The copy is as large as the database: it is removed in steps, so that the syncs of the
// serving log meanwhile never wait behind the freeing of all its blocks.
constexpr std::uint64_t kRemovalStep = std::uint64_t{64} << 20;

bool is_snapshot_name(std::string_view name) {
  if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + kUuidLength) return false;
  const std::string_view ending = name.substr(kPrefix.size() + kUuidLength);
  for (const std::string_view e : kEndings) {
    if (ending == e) return true;
  }
  return false;
}

// Ignores a failure: a file left is removed the next time.
void remove_copy_file(const std::filesystem::path& file) {
  try {
    platform::remove_in_steps(file, kRemovalStep);
  } catch (const std::system_error&) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
}

// With the folder's lock alone no backup runs: every copy there is a leftover.
void remove_stale(const std::filesystem::path& folder, platform::FolderLock& lock) {
  if (!lock.try_lock_alone()) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (is_snapshot_name(it->path().filename().native()) && it->is_regular_file(ignored)) {
      remove_copy_file(it->path());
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
    remove_copy_file(base.substr(0, base.size() - kEndings[0].size()) + std::string(ending));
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
