#include "common/runtime.h"

#include "common/error.h"

#include "async_test_support.h"

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace velnor::common {
namespace {

asio::awaitable<void> count_on_pool(int& calls) {
  co_await run_blocking([&calls] { ++calls; });
}

// Whether the coroutine came back on `strand` and off the pool.
asio::awaitable<bool> resumes_on(asio::strand<asio::io_context::executor_type> strand) {
  co_await run_blocking([] { return 1; });
  co_return strand.running_in_this_thread() &&
      !blocking_pool().get_executor().running_in_this_thread();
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
  auto result = rt.block_on([]() -> asio::awaitable<std::string> {
    co_return co_await run_blocking([] {
      EXPECT_TRUE(blocking_pool().get_executor().running_in_this_thread());
      return std::string("hashed");
    });
  }());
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
      asio::co_spawn(strand, resumes_on(strand), asio::use_future).get();
  EXPECT_TRUE(resumed_on_strand);
}

TEST(RuntimeTest, ShutdownIsIdempotent) {
  Runtime rt(2);
  rt.shutdown();
  rt.shutdown();
}

}  // namespace
}  // namespace velnor::common
