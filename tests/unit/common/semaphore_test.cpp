/*
 * Tests the coroutine semaphore and its non-waiting relative. Permits are move-only holdings that
 * give back what they hold when released, shrunk or destroyed, so the tests compare available()
 * and waiting() with what is still held. Waiters run as coroutines on several threads and are
 * cancelled by timers, by signals or by the end of the semaphore; in each case no permit may be
 * lost or granted twice.
 */
#include "common/semaphore.h"

#include "async_test_support.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

namespace velnor::common {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::is_ready;
using test::sleep_for;
using test::spawn;
using test::wait_until;

bool is_aborted(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// Coroutines take what they use as parameters: a capturing lambda would die before its frame.

struct Order {
  std::mutex mutex;
  std::vector<int> served;
};

asio::awaitable<void> acquire_and_record(Semaphore& sem, Order& order, int i) {
  // The permit is held until the coroutine ends, so with a single permit the entries are recorded
  // in the order of the grants.
  Permit p = co_await sem.acquire();
  std::lock_guard lock(order.mutex);
  order.served.push_back(i);
}

// 0 when the permit came first, 1 when the timer did.
asio::awaitable<std::size_t> acquire_or_timeout(Semaphore& sem,
                                                std::chrono::steady_clock::duration limit) {
  auto result = co_await (sem.acquire() || sleep_for(limit));
  co_return result.index();
}

// Counts the holders at work and the highest number seen at once, which must not exceed the number
// of permits.
struct Usage {
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::atomic<int> won{0};
  std::atomic<int> timed_out{0};

  void enter() {
    int now = ++holders;
    int seen = most.load();
    // Raises the maximum without a lock. A failed exchange reloads seen: with now at 3 and another
    // thread just having stored 2, the loop tries again against 2; had that thread stored 3, it
    // would stop.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
};

asio::awaitable<void> hold_briefly() {
  // Goes through the executor's queue once, so the permit is held across a suspension and other
  // coroutines can run meanwhile.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> acquire_rounds(Semaphore& sem, Usage& usage, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    Permit p = co_await sem.acquire();
    usage.enter();
    co_await hold_briefly();
    // Counted down while the permit is still held; otherwise the next holder could be counted on
    // top of this one and the maximum would come out too high.
    --usage.holders;
    ++usage.won;
  }
}

asio::awaitable<void> acquire_or_timeout_rounds(Semaphore& sem, Usage& usage, int task,
                                                int rounds) {
  for (int r = 0; r < rounds; ++r) {
    // Limits run from 0 to 49 microseconds, short enough to expire near the moment of a grant:
    // task 10 in round 45 waits 5.
    auto result =
        co_await (sem.acquire() || sleep_for(std::chrono::microseconds((task + r) % 50)));
    if (result.index() == 1) {
      ++usage.timed_out;
      // A timed-out round holds no permit, so it must not touch the holder count.
      continue;
    }
    usage.enter();
    co_await hold_briefly();
    --usage.holders;
    ++usage.won;
  }
}

TEST(SemaphoreTest, WaitersAreServedInArrivalOrder) {
  Runtime rt(4);
  Semaphore sem(1);
  Permit held = rt.block_on(sem.acquire());

  Order order;
  std::vector<std::future<void>> waiters;
  constexpr int kWaiters = 8;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(spawn(rt, acquire_and_record(sem, order, i)));
    // Waiting for each one to queue fixes the arrival order that the final comparison relies on.
    wait_until([&] { return sem.waiting() == static_cast<std::size_t>(i + 1); });
  }
  held.release();
  for (auto& w : waiters) w.get();

  std::vector<int> expected(kWaiters);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order.served, expected);
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(SemaphoreTest, UncontendedAcquireTakesAndReleaseGivesBack) {
  Runtime rt(2);
  Semaphore sem(2);
  Permit a = rt.block_on(sem.acquire());
  EXPECT_TRUE(a);
  EXPECT_EQ(sem.available(), 1u);
  Permit b = std::move(a);
  // A moved-from permit is empty; were it not, the single permit would be given back twice.
  EXPECT_FALSE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(sem.available(), 1u);
  b.release();
  EXPECT_FALSE(b);
  EXPECT_EQ(sem.available(), 2u);
  { Permit c = rt.block_on(sem.acquire()); }
  EXPECT_EQ(sem.available(), 2u);
}

// A budget of bytes: a large request waits for room, a shrunk permit gives the unused part
// back at once and lets the next waiter in.
TEST(SemaphoreTest, SeveralPermitsAtOnceAndShrinking) {
  Runtime rt(2);
  Semaphore sem(100);
  Permit big = rt.block_on(sem.acquire(70));
  EXPECT_EQ(sem.available(), 30u);
  // The semaphore is passed as a parameter and not captured, because the lambda is gone before the
  // coroutine finishes.
  auto waiter = spawn(rt, [](Semaphore& sem) -> asio::awaitable<void> {
    Permit p = co_await sem.acquire(60);
  }(sem));
  // 30 permits are free and 60 are wanted, so the request queues and takes no part of them.
  wait_until([&] { return sem.waiting() == 1u; });
  EXPECT_FALSE(is_ready(waiter));
  big.shrink(40);  // 60 free now: the waiter takes them and gives them back
  waiter.get();
  // Shrinking from 70 to 40 returned 30, and the waiter has given its 60 back by the time get()
  // returns.
  EXPECT_EQ(sem.available(), 60u);
  big.shrink(50);  // more than held: nothing changes
  EXPECT_EQ(sem.available(), 60u);
  big.shrink(0);
  EXPECT_FALSE(big);
  EXPECT_EQ(sem.available(), 100u);
}

TEST(SemaphoreTest, TimerRaceLosesThePermitWaitAndTakesNothing) {
  Runtime rt(4);
  Semaphore sem(2);
  Permit p1 = rt.block_on(sem.acquire());
  Permit p2 = rt.block_on(sem.acquire());

  EXPECT_EQ(spawn(rt, acquire_or_timeout(sem, 1ms)).get(), 1u);  // the timer won
  // The losing wait has already left the queue, so releasing p1 below must raise available() and
  // not feed a waiter that is gone.
  EXPECT_EQ(sem.waiting(), 0u);
  EXPECT_EQ(sem.available(), 0u);

  p1.release();
  EXPECT_EQ(sem.available(), 1u);
  p2.release();
  EXPECT_EQ(sem.available(), 2u);
}

TEST(SemaphoreTest, CancelledWaiterLeavesTheQueueAndTheNextOneIsServed) {
  Runtime rt(4);
  Semaphore sem(1);
  Permit held = rt.block_on(sem.acquire());

  auto strand = asio::make_strand(rt.io());
  asio::cancellation_signal signal;
  auto first = spawn(rt, sem.acquire());
  // The three waits are queued one at a time, which puts the one to be cancelled in the middle.
  wait_until([&] { return sem.waiting() == 1; });
  auto cancelled = asio::co_spawn(strand, sem.acquire(),
                                  asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  wait_until([&] { return sem.waiting() == 2; });
  auto last = spawn(rt, sem.acquire());
  wait_until([&] { return sem.waiting() == 3; });

  // Runs on the strand of the cancelled coroutine, so the signal cannot collide with its own
  // progress.
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  try {
    cancelled.get();
    ADD_FAILURE() << "the cancelled wait got a permit";
  } catch (const boost::system::system_error& e) {
    EXPECT_TRUE(is_aborted(e)) << e.what();
  }
  // The first and the last waiter stay queued, and the cancellation has freed no permit.
  EXPECT_EQ(sem.waiting(), 2u);
  EXPECT_EQ(sem.available(), 0u);

  held.release();
  // The permit moves out of the future into this test, so the last waiter stays blocked until
  // p_first is released.
  Permit p_first = first.get();
  EXPECT_TRUE(p_first);
  EXPECT_FALSE(is_ready(last));
  p_first.release();
  Permit p_last = last.get();
  EXPECT_TRUE(p_last);
  p_last.release();
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(SemaphoreTest, DestroyingTheSemaphoreAbortsItsWaiters) {
  Runtime rt(2);
  // With no permits at all, the wait can end only through the destruction below.
  auto sem = std::make_unique<Semaphore>(0);
  auto waiter = spawn(rt, sem->acquire());
  wait_until([&] { return sem->waiting() == 1; });
  // Destroyed while the waiter is still queued; the waiter must resume with operation_aborted and
  // not hang.
  sem.reset();
  try {
    waiter.get();
    ADD_FAILURE() << "the wait outlived its semaphore";
  } catch (const boost::system::system_error& e) {
    EXPECT_TRUE(is_aborted(e)) << e.what();
  }
}

TEST(SemaphoreTest, ManyCoroutinesOnSeveralThreadsNeverExceedThePermits) {
  Runtime rt(8);
  constexpr std::size_t kPermits = 3;
  constexpr int kTasks = 64;
  constexpr int kRounds = 50;
  Semaphore sem(kPermits);
  Usage usage;

  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kTasks; ++t) tasks.push_back(spawn(rt, acquire_rounds(sem, usage, kRounds)));
  for (auto& t : tasks) t.get();

  EXPECT_EQ(usage.won.load(), kTasks * kRounds);
  // An upper bound only: scheduling need not bring all three permits into use at once.
  EXPECT_LE(usage.most.load(), static_cast<int>(kPermits));
  EXPECT_EQ(sem.available(), kPermits);
  EXPECT_EQ(sem.waiting(), 0u);
}

// Grants and cancellations race on many threads: every permit granted is given back and no
// cancelled wait keeps one.
TEST(SemaphoreTest, RacingGrantsAndCancellationsLoseNoPermit) {
  Runtime rt(8);
  constexpr std::size_t kPermits = 2;
  constexpr int kTasks = 48;
  constexpr int kRounds = 100;
  Semaphore sem(kPermits);
  Usage usage;

  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(spawn(rt, acquire_or_timeout_rounds(sem, usage, t, kRounds)));
  }
  for (auto& t : tasks) t.get();

  EXPECT_LE(usage.most.load(), static_cast<int>(kPermits));
  // Each of the 4800 rounds ends either with a permit or with a timeout, and is counted once.
  EXPECT_EQ(usage.won.load() + usage.timed_out.load(), kTasks * kRounds);
  // A permit granted to a wait that was being cancelled and then dropped would leave fewer than 2
  // here.
  EXPECT_EQ(sem.available(), kPermits);
  EXPECT_EQ(sem.waiting(), 0u);
}

// No runtime is needed, since try_acquire answers at once: a permit, or an empty optional when
// none is left.
TEST(TrySemaphoreTest, TriesNeverWaitAndPermitsComeBack) {
  TrySemaphore sem(4);
  std::vector<Permit> held;
  for (int i = 0; i < 4; ++i) {
    auto p = sem.try_acquire();
    ASSERT_TRUE(p.has_value());
    held.push_back(std::move(*p));
  }
  EXPECT_EQ(sem.available(), 0u);
  EXPECT_FALSE(sem.try_acquire().has_value());

  // Destroying the permit is what gives it back.
  held.pop_back();
  EXPECT_EQ(sem.available(), 1u);
  auto again = sem.try_acquire();
  EXPECT_TRUE(again.has_value());
  EXPECT_FALSE(sem.try_acquire().has_value());

  held.clear();
  // The fourth permit is held by this optional and not by the vector, so both must be emptied to
  // get back to 4.
  again.reset();
  EXPECT_EQ(sem.available(), 4u);
}

}  // namespace
}  // namespace velnor::common
