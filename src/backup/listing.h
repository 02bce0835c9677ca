// The finished backups in the data directory's `backups` folder: their names, their listing
// (newest first) and the retention that prunes them.
//
// Both operations are plain synchronous file-system calls on the caller's thread; they never
// create the folder and never open a file. A backup still being written ("….jsonl.partial")
// and anything that is not a regular file are never listed, so never pruned. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace velnor::backup {

// "vnsync-" + a hyphenated UUID (hex digits of either case) + ".jsonl.gz": exactly 52 bytes.
bool is_backup_name(std::string_view name);

struct BackupEntry {
  std::string name;
  std::uint64_t bytes = 0;
  std::uint64_t created = 0;  // last-write time, whole Unix seconds

  bool operator==(const BackupEntry&) const = default;
  // {"bytes": ..., "created": ..., "name": ...}
  nlohmann::json to_json() const;
};

// The folder holding the backups of `data_dir`.
std::filesystem::path backups_dir(const std::filesystem::path& data_dir);

// Newest first (on equal times the greater name first). A folder whose metadata cannot be
// read lists as empty; a failure to enumerate it, or a last-write time before 1970, throws.
std::vector<BackupEntry> list_backups(const std::filesystem::path& data_dir);

// Deletes, from the oldest towards the second newest, every backup older than `backup_days`
// days or beyond `backup_max_mb` MiB in total; the newest is never deleted. A target whose
// name, link status or folder does not pass the checks fails with "备份清理目标不合法".
void prune_backups(const std::filesystem::path& data_dir, const config::Config& config);

inline constexpr std::string_view kPruneTargetInvalid = "备份清理目标不合法";

}  // namespace velnor::backup
