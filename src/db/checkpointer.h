// Internal: copies a SQLite log back into its database from a connection and a thread of its
// own, so that no statement of the connections that serve requests waits for the copy.
//
// Every SQLite connection of a pool reports its commits here (its wal hook). Until `start`,
// and in pools that never start one, the committing connection copies the log itself once it
// passes SQLite's automatic checkpoint size, as SQLite would. Once started, the commit only
// wakes the thread, which runs passive checkpoints: they take no lock that readers or writers
// need, and SQLite restarts the log at the next write once every frame has been copied and no
// reader still needs one (cutting the file back to the writer's journal_size_limit).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace velnor::db::detail {

class Checkpointer {
 public:
  Checkpointer() = default;
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  ~Checkpointer();  // stops, as `stop`

  // Opens the connection on the database file `path` (which is in WAL mode already) and
  // starts the thread; DbError when the file cannot be opened. Blocks.
  void start(const std::string& path);
  // Lets a copy under way finish, empties the log with a truncating checkpoint (the other
  // connections of the process closed by then, so that no snapshot stands in its way), closes
  // the connection and joins the thread. Blocks; idempotent.
  void stop();

  // From the wal hook of connection `db` after a commit that left `pages` in its log.
  void committed(sqlite3* db, int pages);

 private:
  void loop();
  // A passive checkpoint; false when it failed (the log keeps every frame then).
  bool copy();
  void truncate();

  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool stopping_ = false;
  bool pending_ = false;  // a commit has passed the threshold since the last copy began
  sqlite3* db_ = nullptr;  // the thread's own once started
  std::thread thread_;
};

}  // namespace velnor::db::detail
