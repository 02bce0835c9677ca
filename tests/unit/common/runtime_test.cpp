#include "common/runtime.h"

#include "common/error.h"
#include "common/log.h"

#include "async_test_support.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>
#include <set>
#include <string>
#include <utility>
#include <thread>

namespace velnor::common {
namespace {

asio::awaitable<void> count_on_pool(int& calls) {
  co_await run_blocking([&calls] { ++calls; });
}

// Whether the coroutine came back on `strand` and off the pool.
asio::awaitable<bool> resumes_on(asio::strand<asio::io_context::executor_type> strand,
                                 asio::thread_pool& pool) {
  co_await run_blocking([] { return 1; });
  co_return strand.running_in_this_thread() && !pool.get_executor().running_in_this_thread();
}

TEST(RuntimeTest, BlockOnReturnsTheResult) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 41 + 1; }()), 42);
}

TEST(RuntimeTest, BlockOnRethrowsTheTaskException) {
  Runtime rt(2);
  auto task = []() -> asio::awaitable<void> {
    throw Error("task failed");
    co_return;
  };
  EXPECT_THROW(
      {
        try {
          rt.block_on(task());
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "task failed");
          throw;
        }
      },
      Error);
}

TEST(RuntimeTest, TasksRunOnTheWorkers) {
  Runtime rt(2);
  auto caller = std::this_thread::get_id();
  auto worker = rt.block_on([]() -> asio::awaitable<std::thread::id> {
    co_return std::this_thread::get_id();
  }());
  EXPECT_NE(worker, caller);
}

TEST(RuntimeTest, RunBlockingReturnsTheResultFromThePool) {
  Runtime rt(2);
  auto result = rt.block_on([](asio::thread_pool& pool) -> asio::awaitable<std::string> {
    co_return co_await run_blocking([&pool] {
      EXPECT_TRUE(pool.get_executor().running_in_this_thread());
      return std::string("hashed");
    });
  }(rt.blocking()));
  EXPECT_EQ(result, "hashed");
}

TEST(RuntimeTest, RunBlockingVoidFunction) {
  Runtime rt(2);
  int calls = 0;
  rt.block_on(count_on_pool(calls));
  EXPECT_EQ(calls, 1);
}

TEST(RuntimeTest, RunBlockingPropagatesTheException) {
  Runtime rt(2);
  auto chain = rt.block_on([]() -> asio::awaitable<std::vector<std::string>> {
    try {
      co_await run_blocking([]() -> int {
        with_context("hash failed", [] { throw Error("out of memory"); });
        return 0;
      });
    } catch (const std::exception& e) {
      co_return error_chain(e);
    }
    co_return std::vector<std::string>{};
  }());
  EXPECT_EQ(chain, (std::vector<std::string>{"hash failed", "out of memory"}));
}

TEST(RuntimeTest, RunBlockingResumesOnTheCallersExecutor) {
  Runtime rt(4);
  auto strand = asio::make_strand(rt.io());
  auto resumed_on_strand =
      asio::co_spawn(strand, resumes_on(strand, rt.blocking()), asio::use_future).get();
  EXPECT_TRUE(resumed_on_strand);
}

TEST(RuntimeTest, RunBlockingOffARuntimeUsesTheSharedPool) {
  asio::io_context io;
  auto task = []() -> asio::awaitable<bool> {
    co_return co_await run_blocking(
        [] { return blocking_pool().get_executor().running_in_this_thread(); });
  };
  auto on_shared_pool = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  EXPECT_TRUE(on_shared_pool.get());
}

// Each worker runs its own io_context; a coroutine resumes from the pool on the worker it
// started on.
TEST(RuntimeTest, WorkersHaveOneExecutorEach) {
  Runtime rt(3);
  const auto& workers = rt.worker_executors();
  ASSERT_EQ(workers.size(), 3u);
  auto thread_of = [](asio::any_io_executor ex) {
    auto task = []() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
      auto before = std::this_thread::get_id();
      co_await run_blocking([] { return 0; });
      co_return std::make_pair(before, std::this_thread::get_id());
    };
    return asio::co_spawn(ex, task(), asio::use_future).get();
  };
  std::set<std::thread::id> threads;
  for (const auto& ex : workers) {
    auto [before, after] = thread_of(ex);
    EXPECT_EQ(before, after);
    threads.insert(before);
  }
  EXPECT_EQ(threads.size(), 3u);
}

// The pool thread that completed the last task must be done with the runtime before the
// runtime's io_contexts go away (run under ASan to see a violation).
TEST(RuntimeTest, DestroyedRightAfterBlockingTasks) {
  for (int i = 0; i < 200; ++i) {
    Runtime rt(2);
    int calls = 0;
    rt.block_on(count_on_pool(calls));
    EXPECT_EQ(calls, 1);
  }
}

// What a cancelled run_blocking and its job observe of each other.
struct CancelProbe {
  std::promise<void> waiter_resumed;
  std::atomic<bool> job_saw_waiter_resumed{false};
  std::promise<void> job_finished;
  boost::system::error_code error;
};

asio::awaitable<void> wait_for_slow_job(std::shared_ptr<CancelProbe> probe) {
  auto resumed = probe->waiter_resumed.get_future().share();
  auto job = [probe, resumed] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Bounded, so a wait that outlasts the job fails the test instead of hanging it.
    probe->job_saw_waiter_resumed =
        resumed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    probe->job_finished.set_value();
  };
  try {
    co_await run_blocking(std::move(job));
  } catch (const boost::system::system_error& e) {
    probe->error = e.code();
  }
  probe->waiter_resumed.set_value();
}

asio::awaitable<std::size_t> race_slow_job(std::shared_ptr<CancelProbe> probe) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
  auto work = wait_for_slow_job(probe);
  auto limit = timer.async_wait(asio::use_awaitable);
  auto winner = co_await (std::move(work) || std::move(limit));
  co_return winner.index();
}

// The request time limit: losing the race ends the wait before the job is done, while the job
// runs on to its end on the pool.
TEST(RuntimeTest, CancelledRunBlockingEndsTheWaitAtOnce) {
  auto probe = std::make_shared<CancelProbe>();
  auto job_finished = probe->job_finished.get_future();
  {
    Runtime rt(2);
    EXPECT_EQ(test::spawn(rt, race_slow_job(probe)).get(), 1u);
    EXPECT_EQ(probe->error, asio::error::operation_aborted);
    ASSERT_EQ(job_finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(probe->job_saw_waiter_resumed);
  }
}

// Shutdown waits for a job whose waiter has already gone.
TEST(RuntimeTest, ShutdownRightAfterACancelledRunBlocking) {
  auto probe = std::make_shared<CancelProbe>();
  auto job_finished = probe->job_finished.get_future();
  {
    Runtime rt(2);
    EXPECT_EQ(test::spawn(rt, race_slow_job(probe)).get(), 1u);
  }
  EXPECT_TRUE(test::is_ready(job_finished));
  EXPECT_TRUE(probe->job_saw_waiter_resumed);
}

// A race the job wins keeps its result.
TEST(RuntimeTest, RunBlockingThatWinsARaceKeepsItsResult) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2);
  auto task = []() -> asio::awaitable<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    auto hash = [] { return std::string("hashed"); };
    auto work = run_blocking(std::move(hash));
    auto limit = timer.async_wait(asio::use_awaitable);
    auto winner = co_await (std::move(work) || std::move(limit));
    co_return winner.index() == 0 ? std::get<0>(winner) : std::string("timed out");
  };
  EXPECT_EQ(test::spawn(rt, task()).get(), "hashed");
}

TEST(RuntimeTest, ShutdownIsIdempotent) {
  Runtime rt(2);
  std::atomic<int> ran{0};
  asio::post(rt.blocking(), [&] { ++ran; });
  rt.shutdown();
  // The first shutdown finished the queued work and stopped the shared io_context.
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(rt.io().stopped());
  rt.shutdown();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(rt.io().stopped());
  // Nothing runs any more: work posted now stays queued.
  bool late = false;
  asio::post(rt.io(), [&] { late = true; });
  rt.shutdown();
  EXPECT_FALSE(late);
}

// A completion handler that throws on a runtime thread (as a parser can inside a read) must
// not end the process: the failure is logged and the thread goes on.
TEST(RuntimeTest, AThrowingHandlerIsLoggedAndTheWorkersRunOn) {
  static std::mutex mutex;
  static std::vector<std::string> lines;
  ASSERT_TRUE(log::install(*log::Filter::parse("velnor_sync_server=info"), [](std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }));
  Runtime rt(2);
  std::vector<asio::any_io_executor> targets = rt.worker_executors();
  targets.push_back(rt.executor());
  for (const auto& executor : targets) {
    asio::post(executor, [] { throw std::length_error("field value too large"); });
    std::promise<void> after;
    asio::post(executor, [&after] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  rt.shutdown();
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), targets.size());
  for (const auto& line : lines) {
    EXPECT_NE(line.find(R"("level":"ERROR")"), std::string::npos) << line;
    EXPECT_NE(line.find("runtime task failed"), std::string::npos) << line;
    EXPECT_NE(line.find("field value too large"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace velnor::common
