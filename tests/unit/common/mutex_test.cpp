/*
 * Tests the coroutine mutex for arrival order, for cancelled waits and for exclusion across
 * threads. Each locker is a coroutine on its own strand of a multi-threaded runtime, and its guard
 * unlocks when the coroutine's frame lets go of it. The tests read waiting() to know that a locker
 * has queued before they take the next step.
 */
#include "common/mutex.h"

#include "async_test_support.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <vector>

namespace velnor::common {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::sleep_for;
using test::spawn;
using test::wait_until;

// Coroutines take what they use as parameters: a capturing lambda would die before its frame.

struct Order {
  std::mutex mutex;
  std::vector<int> served;
};

asio::awaitable<void> lock_and_record(Mutex& mutex, Order& order, int i) {
  auto guard = co_await mutex.lock();
  // This inner lock only protects the vector. The coroutine's guard is declared first and so
  // released last, which makes the recorded order the order in which the mutex was granted.
  std::lock_guard lock(order.mutex);
  order.served.push_back(i);
}

// 0 when the lock came first, 1 when the timer did.
asio::awaitable<std::size_t> lock_or_timeout(Mutex& mutex) {
  // The operator cancels the loser and waits for it to finish, so the abandoned lock has left the
  // queue by the time the result is read.
  auto result = co_await (mutex.lock() || sleep_for(1ms));
  co_return result.index();
}

struct Shared {
  Mutex mutex;
  long counter = 0;  // guarded by `mutex` only
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
};

asio::awaitable<void> increment_rounds(Shared& shared, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    auto guard = co_await shared.mutex.lock();
    if (++shared.inside != 1) shared.overlapped = true;
    long seen = shared.counter;
    // Suspending between the read and the write of the counter gives other coroutines every chance
    // to get in; a mutex that let them would lose an update or raise overlapped.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    shared.counter = seen + 1;
    --shared.inside;
  }
}

TEST(MutexTest, LockersAreServedInArrivalOrder) {
  Runtime rt(4);
  Mutex mutex;
  Mutex::Guard held = rt.block_on(mutex.lock());
  EXPECT_TRUE(mutex.locked());

  Order order;
  std::vector<std::future<void>> lockers;
  constexpr int kLockers = 6;
  for (int i = 0; i < kLockers; ++i) {
    lockers.push_back(spawn(rt, lock_and_record(mutex, order, i)));
    // The next locker starts only once this one is queued, otherwise the arrival order would be up
    // to the scheduler.
    wait_until([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); });
  }
  held.unlock();
  for (auto& l : lockers) l.get();

  std::vector<int> expected(kLockers);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order.served, expected);
  EXPECT_FALSE(mutex.locked());
}

TEST(MutexTest, TimedOutLockTakesNothing) {
  Runtime rt(4);
  Mutex mutex;
  Mutex::Guard held = rt.block_on(mutex.lock());
  EXPECT_EQ(spawn(rt, lock_or_timeout(mutex)).get(), 1u);
  EXPECT_EQ(mutex.waiting(), 0u);
  held.unlock();
  EXPECT_FALSE(mutex.locked());
  Mutex::Guard again = rt.block_on(mutex.lock());
  EXPECT_TRUE(again);
}

TEST(MutexTest, ExcludesAcrossThreads) {
  Runtime rt(8);
  constexpr int kTasks = 32;
  constexpr int kRounds = 100;
  Shared shared;

  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kTasks; ++t) tasks.push_back(spawn(rt, increment_rounds(shared, kRounds)));
  for (auto& t : tasks) t.get();

  EXPECT_FALSE(shared.overlapped.load());
  // 32 tasks of 100 rounds make 3200; one lost update leaves less.
  EXPECT_EQ(shared.counter, kTasks * kRounds);
  EXPECT_FALSE(shared.mutex.locked());
}

}  // namespace
}  // namespace velnor::common
