#include "common/runtime.h"

#include "common/error.h"

#include "async_test_support.h"

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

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
  auto workers = worker_executors(rt.executor());
  ASSERT_EQ(workers.size(), 3u);
  EXPECT_EQ(worker_executors(workers.back()).size(), 3u);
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

TEST(RuntimeTest, ExecutorsOfNoRuntimeHaveNoWorkers) {
  asio::io_context io;
  EXPECT_TRUE(worker_executors(io.get_executor()).empty());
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

TEST(RuntimeTest, ShutdownIsIdempotent) {
  Runtime rt(2);
  rt.shutdown();
  rt.shutdown();
}

}  // namespace
}  // namespace velnor::common
