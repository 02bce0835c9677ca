// Internal: the thread that owns one open connection and runs its blocking calls.
//
// Jobs run one after another in the order they were posted, so a ROLLBACK queued by a dropped
// transaction runs before anything the next holder of the connection asks for. The thread
// keeps its Worker alive: `stop` lets it finish the queued jobs, destroy the driver (closing
// the connection) and end, without the caller waiting. post/stop are thread-safe; the driver
// is touched only by the jobs, on the worker's thread.
#pragma once

#include <condition_variable>
#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "db/driver.h"

namespace velnor::db::detail {

class Worker : public std::enable_shared_from_this<Worker> {
 public:
  using Job = std::function<void(std::unique_ptr<Driver>& driver)>;

  void post(Job job);
  // Runs `job` at once on the calling thread when nothing is queued or running on the worker
  // (the driver is then free), else posts it.
  void run_or_post(Job job);
  void stop();

 private:
  friend class WorkerThreads;
  Worker() = default;
  void loop();
  // The next job, or nothing once stopped with no jobs left.
  bool next(Job& job);
  void finished();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::atomic<std::size_t> queued_ = 0;  // jobs_.size(), read without the lock
  bool busy_ = false;  // a job is using the driver, on this thread or a caller's
  bool stopping_ = false;
  std::unique_ptr<Driver> driver_;  // worker thread only
};

// The threads of one pool's workers. A job's last act (a delivery, a notification) still
// touches its waiter's executor after the waiter may have resumed, so a pool that closes joins
// its threads before its owner lets the runtime go. A thread that has ended is joined when the
// next one starts; those still running when this goes are detached.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads();

  std::shared_ptr<Worker> start();
  // Blocks until every thread has ended: each of their workers must have been stopped. Calls
  // at once all return only then.
  void join_all();

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  std::mutex join_mu_;  // held by join_all while it joins
  std::mutex mu_;
  std::list<Running> running_;
};

}  // namespace velnor::db::detail
