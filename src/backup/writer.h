// The backup writer: one portable backup file of every account, bundle and audit event, read
// in one snapshot transaction and written through a partial file, then the retention.
//
// While a write is under way only "vnsync-<uuid>.jsonl.partial" exists (and on SQLite the page
// copy that write_backup reads it from); the file gets its final name once it is complete,
// flushed and closed. On a failure the transaction is rolled back and the partial file
// deleted; only a pruning failure (after the rename) leaves the new file in place. Nothing is
// logged and no text is added to an error. The writer takes no lock: two writers at once write
// files of different names. File work is blocking and runs on the calling thread; only the
// database steps wait asynchronously.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "config/config.h"
#include "db/pool.h"

namespace velnor::backup {

// Writes a backup from `pool` (opened by the caller, left open) into `data_dir`/backups and
// prunes the folder with `config`; returns the full path of the new file.
boost::asio::awaitable<std::filesystem::path> write_backup_file(db::DbPool& pool,
                                                               std::filesystem::path data_dir,
                                                               config::Config config);

// The backup job's and the `backup` command's entry: opens a pool of its own with
// open_database, runs write_backup_file on it and closes the pool before returning, after a
// success and after a failure alike. On SQLite the pool is used only for a page copy of the
// database (DbPool::copy_into) into a SnapshotFile of the backups folder, and closed; the
// archive is then written from the copy, through a read-only pool of its own, and the copy
// removed. The serving database's snapshot lasts only as long as the page copy. The copy takes
// the database's size on disk beside it for the length of the backup.
boost::asio::awaitable<std::filesystem::path> write_backup(std::filesystem::path data_dir,
                                                          config::Config config);

}  // namespace velnor::backup
