// Internal: the thread that owns one open connection and runs its blocking calls.
//
// Jobs run one after another in the order they were posted, so a ROLLBACK queued by a dropped
// transaction runs before anything the next holder of the connection asks for. The thread
// keeps its Worker alive: `stop` lets it finish the queued jobs, destroy the driver (closing
// the connection) and end, without the caller waiting. The threads are owned by this module:
// a finished one is joined when the next worker starts, and `join_worker_threads` joins them
// all. post/stop are thread-safe; the driver is touched only by the jobs, on the worker's
// thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "db/driver.h"

namespace velnor::db::detail {

class Worker : public std::enable_shared_from_this<Worker> {
 public:
  using Job = std::function<void(std::unique_ptr<Driver>& driver)>;

  static std::shared_ptr<Worker> start();

  void post(Job job);
  void stop();

 private:
  Worker() = default;
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::unique_ptr<Driver> driver_;  // worker thread only
};

}  // namespace velnor::db::detail

namespace velnor::db {

// Waits until every database worker thread has ended and joins it. The program calls it once
// its runtime is gone (so every pool has been dropped and every worker stopped), before it
// returns from main; a worker that was never stopped would be waited for for ever.
void join_worker_threads();

}  // namespace velnor::db
