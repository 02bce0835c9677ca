// The page copy of a SQLite database that a backup writes its archive from: a file in the
// backups folder named "snapshot-" + a UUID + ".sqlite", which listing and pruning ignore.
//
// Its holder keeps a share of the folder's lock while the copy exists. The copy of a process
// that ended mid-way (killed, a power cut) stays behind under that name; it is removed by the
// next SnapshotFile made in the folder, and at the server's start, by whichever of them gets
// the folder's lock alone, so that no live copy of another backup (the `backup` command beside
// the server's own) is ever removed. Objects are used by one thread at a time.
#pragma once

#include <filesystem>

#include "platform/file.h"

namespace velnor::backup {

class SnapshotFile {
 public:
  // Removes stale copies where no other backup holds the folder, then creates the empty file
  // new, private as every file of the folder. Throws the system's error.
  explicit SnapshotFile(const std::filesystem::path& folder);
  // Removes the copy and any file that SQLite made beside it.
  ~SnapshotFile();
  SnapshotFile(const SnapshotFile&) = delete;
  SnapshotFile& operator=(const SnapshotFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  platform::FolderLock lock_;
  std::filesystem::path path_;
};

// Removes the copies that ended backups left in the backups folder of `data_dir`, unless a
// backup runs. A failure leaves them to the next time.
void remove_stale_snapshots(const std::filesystem::path& data_dir);

}  // namespace velnor::backup
