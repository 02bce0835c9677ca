// Internal: commits of a SQLite pool that share their log sync (group commit).
//
// Once started, the pool's connections commit at synchronous=NORMAL: SQLite writes the log
// without syncing it. Every commit is counted here (from the connection's wal hook), and a
// thread of the syncer's own syncs the log through the log file's own sqlite3_file (so the
// VFS below sees it) while the connections go on with the next work; each sync completes every
// commit counted before it began. A result that wrote, or read what a commit wrote, waits for
// its mark: the count when its call ended. A failed sync fails every waiter there is, and every
// connection joined is marked failed, to be closed and replaced before it serves again: the
// kernel reports a write-back error once, so the log's later syncs prove nothing for them.
//
// Until `start`, and in pools that never start it, connections keep SQLite's own sync per
// commit and their marks are empty. Thread-safe; waiters resume on their own executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "db/pending.h"

struct sqlite3_file;

namespace velnor::db::detail {

// The log file of one joined connection, as the syncer sees it.
struct SyncedLog {
  sqlite3_file* file = nullptr;  // owned by the connection; valid until it leaves
  bool failed = false;           // a sync failed while it was joined (under the syncer's lock)
  int syncing = 0;               // syncs of the syncer's thread under way through `file`
};

// What a caller waits for before it relies on the result of a call: empty when nothing.
struct SyncMark {
  std::shared_ptr<SyncedLog> log;
  std::uint64_t seq = 0;
};

class LogSyncer {
 public:
  LogSyncer() = default;
  LogSyncer(const LogSyncer&) = delete;
  LogSyncer& operator=(const LogSyncer&) = delete;
  ~LogSyncer();  // stops, as `stop`

  void start();
  // Joins the thread; by then every connection has left. Idempotent: a call while another
  // runs returns once that one has joined the thread.
  void stop();
  bool running() const;

  // The connection's side, on its worker thread.
  // Joins `file` (the connection's log, already at synchronous=NORMAL) after syncing it once
  // on the calling thread; DbError when that sync fails.
  std::shared_ptr<SyncedLog> join(sqlite3_file* file);
  // Before the connection closes its log: waits out a sync through it, and syncs what no
  // sync has covered yet where no other connection is left to do it.
  void leave(const std::shared_ptr<SyncedLog>& log);
  // From the wal hook of a joined connection, after each commit.
  void committed();
  bool log_failed(const SyncedLog& log) const;
  SyncMark mark(const std::shared_ptr<SyncedLog>& log);

  // Returns once a sync that began after `mark` was taken has completed; DbError when that
  // sync failed or the mark's connection was failed by one.
  asio::awaitable<void> wait(SyncMark mark);

 private:
  struct Waiter {
    std::uint64_t seq;
    std::shared_ptr<Pending<Done>> pending;
  };

  void loop();
  // Under the lock, after a sync that began at commit `target`.
  void synced(std::uint64_t target);
  void failed();
  // Syncs `log` outside the lock (held again on return).
  int sync(std::unique_lock<std::mutex>& lock, SyncedLog& log);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool stopping_ = false;
  std::uint64_t committed_ = 0;  // commits counted
  std::uint64_t durable_ = 0;    // commits covered by a sync that succeeded
  std::vector<std::shared_ptr<SyncedLog>> logs_;
  std::vector<Waiter> waiters_;
  std::thread thread_;
};

}  // namespace velnor::db::detail
