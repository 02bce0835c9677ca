// Internal: commits of a SQLite pool that share their log sync (group commit).
//
// Once started, the pool's connections commit at synchronous=NORMAL: SQLite writes the log
// without syncing it. Every commit is counted here (from the connection's wal hook), and a
// thread of the syncer's own syncs the log through the log file's own sqlite3_file (so the
// VFS below sees it) while the connections go on with the next work; each sync completes every
// commit counted before it began. A result that wrote, or read what a commit wrote, waits for
// its mark: the count when its call ended.
//
// A failed sync, on the thread or in a join or leave, is the pool's end (SyncFault): every
// waiter fails, and so does every later wait, join and sync, since no later sync of the log
// proves anything for the commits before it. The same holds once the pool's checkpointer has
// raised the fault: the syncer sees it at its next wake and marks nothing more durable.
//
// Until `start`, and in pools that never start it, connections keep SQLite's own sync per
// commit and their marks are empty. Thread-safe; waiters resume on their own executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/pending.h"
#include "db/sync_fault.h"

struct sqlite3_file;

namespace velnor::db::detail {

// The log file of one joined connection, as the syncer sees it.
struct SyncedLog {
  sqlite3_file* file = nullptr;  // owned by the connection; valid until it leaves
  std::string path;
  int syncing = 0;  // syncs of the syncer's thread under way through `file`
};

// What a caller waits for before it relies on the result of a call: empty when nothing.
struct SyncMark {
  std::shared_ptr<SyncedLog> log;
  std::uint64_t seq = 0;
};

class LogSyncer {
 public:
  explicit LogSyncer(std::shared_ptr<SyncFault> fault) : fault_(std::move(fault)) {}
  LogSyncer(const LogSyncer&) = delete;
  LogSyncer& operator=(const LogSyncer&) = delete;
  ~LogSyncer();  // stops, as `stop`

  void start();
  // Joins the thread; by then every connection has left. Idempotent: a call while another
  // runs returns once that one has joined the thread.
  void stop();
  bool running() const;

  // The connection's side, on its worker thread.
  // Joins `file` (the connection's log at `path`, already at synchronous=NORMAL) after syncing
  // it once on the calling thread; DbError when that sync fails or failed before.
  std::shared_ptr<SyncedLog> join(sqlite3_file* file, std::string path);
  // Before the connection closes its log: waits out a sync through it, and syncs what no
  // sync has covered yet where no other connection is left to do it.
  void leave(const std::shared_ptr<SyncedLog>& log);
  // From the wal hook of a joined connection, after each commit.
  void committed();
  // A sync of the pool's files has failed: nothing the connections wrote can be relied on.
  bool failed() const { return fault_->raised(); }
  SyncMark mark(const std::shared_ptr<SyncedLog>& log);

  // Returns once a sync that began after `mark` was taken has completed; DbError when that
  // sync failed, or one did before.
  asio::awaitable<void> wait(SyncMark mark);

  // Calls waiting in `wait` now; for tests and status.
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::uint64_t seq;
    std::shared_ptr<Pending<Done>> pending;
  };

  void loop();
  // Under the lock, after a sync that began at commit `target`; a fault raised meanwhile
  // fails the waiters instead.
  void synced(std::uint64_t target);
  // Under the lock, after `log`'s sync failed with SQLite's code `rc`: raises the fault (with
  // the lock let go, so that its handler never waits for it) and fails every waiter.
  void failed_sync(std::unique_lock<std::mutex>& lock, const SyncedLog& log, int rc);
  // Under the lock.
  void fail_waiters();
  // Syncs `log` outside the lock (held again on return).
  int sync(std::unique_lock<std::mutex>& lock, SyncedLog& log);

  const std::shared_ptr<SyncFault> fault_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool stopping_ = false;
  bool failed_ = false;          // the fault is raised, and every waiter failed
  std::uint64_t committed_ = 0;  // commits counted
  std::uint64_t durable_ = 0;    // commits covered by a sync that succeeded
  std::vector<std::shared_ptr<SyncedLog>> logs_;
  std::vector<Waiter> waiters_;
  std::thread thread_;
};

}  // namespace velnor::db::detail
