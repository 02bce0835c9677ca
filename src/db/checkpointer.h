// Internal: copies a SQLite log back into its database from a connection and a thread of its
// own, so that no statement of the connections that serve requests waits for the copy.
//
// Every SQLite connection of a pool reports its commits here (its wal hook). Until `start`,
// and in pools that never start one, the committing connection copies the log itself once it
// passes SQLite's automatic checkpoint size, as SQLite would. Once started, the commit only
// wakes the thread, which runs passive checkpoints: they take no lock that readers or writers
// need, and SQLite restarts the log at the next write once every frame has been copied and no
// reader still needs one (cutting the file back to the writer's journal_size_limit).
//
// Under writes that come back to back no write finds the log fully copied (each copy ends a
// commit or two behind), so the log would grow for as long as the load lasts. A commit that
// leaves more than twice the writer's journal_size_limit in the log therefore waits, once its
// locks are given up, for a copy that began after it: the next write then finds every frame
// copied and restarts the log. The thread has kept the copies going all along, so the wait is
// the copy of the last few commits. A truncating or restarting checkpoint would bound the log
// too, but it holds the write lock through its copy, its sync of the database and a wait for
// every reader (a backup's snapshot), and the serving connection would sit in busy-handler
// sleeps behind it. A commit does not wait while the last copy left frames that a reader still
// needs, or failed: the log cannot restart then, whatever the commit waited for.
//
// A copy that fails is tried again, but for a failed sync (of the log, then of the database,
// which every copy makes before it records its progress): that is the pool's end (SyncFault).
// From then on, and once the log syncer has raised the fault, nothing is copied, and `stop`
// leaves the log and the database as they lie: a copy could write pages into the database
// that the log's file holds only in the system's cache.
//
// Thread-safe: `committed` comes from any connection's thread, `stop` from any thread, also
// twice at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "db/sync_fault.h"

struct sqlite3;

namespace velnor::db::detail {

class Checkpointer {
 public:
  explicit Checkpointer(std::shared_ptr<SyncFault> fault) : fault_(std::move(fault)) {}
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  ~Checkpointer();  // stops, as `stop`

  // Opens the connection on the database file `path` (which is in WAL mode already) and
  // starts the thread; DbError when the file cannot be opened. Blocks.
  void start(const std::string& path);
  // Lets a copy under way finish, empties the log with a truncating checkpoint (the other
  // connections of the process closed by then, so that no snapshot stands in its way; none
  // after a fault), closes the connection and joins the thread. Blocks; idempotent: a call
  // while another runs returns once that one has stopped the thread.
  void stop();

  // From the wal hook of connection `db` after a commit that left `pages` in its log; blocks
  // while the log is past its bound (see above).
  void committed(sqlite3* db, int pages);

 private:
  enum class Copied {
    all,      // every frame in the log as the copy began is in the database
    part,     // a reader still needs the frames left
    none,     // an error, or another process's checkpoint under way
  };

  void loop();
  Copied copy();
  void truncate();
  void sync_failed();
  // Frames in the log past which a commit of `db` waits for a copy.
  static std::int64_t bound_pages(sqlite3* db, int page_size);

  const std::shared_ptr<SyncFault> fault_;
  std::mutex mu_;
  std::condition_variable cv_;      // wakes the thread
  std::condition_variable copied_;  // a copy ended, or the thread stopped
  bool running_ = false;
  bool stopping_ = false;
  bool pending_ = false;  // a commit has passed the threshold since the last copy began
  std::uint64_t commits_ = 0;  // commits past the threshold told so far
  std::uint64_t covered_ = 0;  // `commits_` as the last copy that ended began
  bool held_back_ = false;     // the last copy that ended did not copy all
  int page_size_ = 0;
  std::string path_;       // of the database file
  sqlite3* db_ = nullptr;  // the thread's own once started
  std::thread thread_;
};

}  // namespace velnor::db::detail
