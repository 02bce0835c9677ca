// A connection's worker: jobs in order, and a job handed to run_or_post runs on the caller's
// thread only while nothing else is queued or running there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "db/worker.h"

namespace velnor::db::detail {
namespace {

TEST(Worker, RunOrPostRunsAtOnceOnlyWhenTheWorkerIsFree) {
  WorkerThreads threads;
  const std::shared_ptr<Worker> worker = threads.start();

  // Free: the job runs before the call returns, on the calling thread.
  std::thread::id ran_on;
  worker->run_or_post([&](std::unique_ptr<Driver>&) { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // Busy with a job that waits: the next one is queued behind it, not run beside it.
  std::promise<void> release;
  std::promise<void> started;
  std::atomic<int> order = 0;
  int first = 0;
  int second = 0;
  worker->post([&](std::unique_ptr<Driver>&) {
    started.set_value();
    release.get_future().wait();
    first = ++order;
  });
  started.get_future().wait();
  std::promise<std::thread::id> second_thread;
  worker->run_or_post([&](std::unique_ptr<Driver>&) {
    second = ++order;
    second_thread.set_value(std::this_thread::get_id());
  });
  EXPECT_EQ(order.load(), 0);
  release.set_value();
  EXPECT_NE(second_thread.get_future().get(), std::this_thread::get_id());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);

  worker->stop();
  threads.join_all();
}

// A job's waiter may resume, drop the link and let the thread end before `post` has returned:
// `post` must not touch the Worker it was called on by then. ThreadSanitizer sees it when it
// does (scripts/sanitize thread), whichever thread comes first.
TEST(Worker, AJobMayDropTheLastReferenceToItsWorker) {
  WorkerThreads threads;
  std::shared_ptr<Worker> worker = threads.start();
  const std::weak_ptr<Worker> watch = worker;
  Worker& posted_to = *worker;
  posted_to.post([worker = std::move(worker)](std::unique_ptr<Driver>&) mutable {
    worker->stop();
    worker.reset();
  });
  threads.join_all();
  EXPECT_TRUE(watch.expired());
}

// Two joins at once, as two closes of one pool make them: neither returns before the thread
// has ended. The job runs on a while both joins are under way, so that one that returns early
// sees it unfinished.
TEST(Worker, TwoJoinsAtOnceBothWaitForTheThread) {
  for (int round = 0; round < 50; ++round) {
    WorkerThreads threads;
    std::shared_ptr<Worker> worker = threads.start();
    std::latch joining(2);
    std::atomic<bool> done = false;
    worker->post([&](std::unique_ptr<Driver>&) {
      joining.wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      done = true;
    });
    worker->stop();
    worker.reset();
    const auto join = [&] {
      joining.count_down();
      threads.join_all();
      return done.load();
    };
    std::future<bool> first = std::async(std::launch::async, join);
    std::future<bool> second = std::async(std::launch::async, join);
    EXPECT_TRUE(first.get()) << round;
    EXPECT_TRUE(second.get()) << round;
  }
}

}  // namespace
}  // namespace velnor::db::detail
