// Internal: the end of a serving SQLite pool whose log or database file failed a sync.
//
// The kernel reports a write-back error once, and the pages it could not write count as clean
// from then on: a later sync of the file succeeds without them, and nothing tells the commits
// the failed sync covered from those it did not. So the first failure that the pool's log
// syncer or checkpointer meets is the pool's last: it is logged, the pool's handler is called
// (the server's ends the process), and from then on the syncer marks nothing durable and the
// checkpointer copies nothing. Thread-safe; the handler is set before either thread starts.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>
#include <utility>

namespace velnor::db::detail {

class SyncFault {
 public:
  void set_handler(std::function<void()> handler) { handler_ = std::move(handler); }

  // The first call logs ERROR `message` with the file and the error (SQLite's code, the
  // system's errno where it is known) and then calls the handler, on the calling thread; later
  // calls do nothing. Call it with no lock held that the handler or a waiter could need.
  void raise(std::string_view message, std::string_view file, int code, int sys_errno);
  bool raised() const { return raised_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> raised_{false};
  std::function<void()> handler_;
};

}  // namespace velnor::db::detail
