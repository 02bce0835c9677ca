// Test support: a SQLite VFS over the default one that keeps, for each file, its content as
// of its last completed sync, and can cut the power: every write since a file's last sync is
// lost, and the files are left as they lie. It also holds or fails syncs of the log files
// ("-wal"), whoever syncs them.
//
// `install` makes it the process's default VFS (once); it passes everything through until
// told otherwise. A sync covers the writes made to its file (by any handle) before the sync
// began; one under way when the power goes covers nothing. A sync that fails does as Linux's
// write-back does: the writes it covered stay readable but count as written, so no later sync
// covers them and the next cut loses them, and the error is reported by that sync alone. Once
// cut, every read, write, sync and truncate fails with SQLITE_IOERR until `restore`.
// Thread-safe.
#pragma once

namespace velnor::test::power {

void install();

// Where the power goes: at the `n`th log sync from now (1 is the next), before it starts,
// halfway through its writes reaching the disk, or once it is on disk but before it returns;
// or before the `n`th write to any file from now.
enum class Cut { before_sync, during_sync, after_sync, before_write };
void cut_at(Cut where, int n);
// Cuts the power now.
void cut();
bool is_cut();
// Blocks until the power is cut.
void wait_for_cut();
// Brings the files back as the disk holds them (the log's shared memory, which is not on
// disk, goes) and the power on. Only with every connection to them closed.
void restore();

// Log syncs wait while held; `held_log_syncs` counts those that have waited.
void hold_log_syncs(bool on);
int held_log_syncs();
// Blocks until `n` log syncs have waited in all.
void wait_for_held_log_syncs(int n);
// The next log sync fails (SQLITE_IOERR_FSYNC) as a write-back error does (see above).
void fail_next_log_sync();
// Log syncs that completed, and that failed.
int log_syncs();
int failed_log_syncs();
// Opens of a main database file.
int database_opens();

}  // namespace velnor::test::power
