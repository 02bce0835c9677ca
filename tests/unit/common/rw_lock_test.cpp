/*
 * Tests a reader-writer lock that owns its value and hands out guards through which the value is
 * reached. Coroutines on a multi-threaded runtime queue for read or write guards, and waiting()
 * tells a test when they have queued. Separately, latest() lets plain threads read the last
 * published value without waiting for a guard; a writer publishes when it unlocks.
 */
#include "common/rw_lock.h"

#include "async_test_support.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velnor::common {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::is_ready;
using test::sleep_for;
using test::spawn;
using test::wait_until;

// Coroutines take what they use as parameters: a capturing lambda would die before its frame.

template <class T>
asio::awaitable<T> read_value(RwLock<T>& lock) {
  auto guard = co_await lock.read();
  // The value is copied out while the guard is still held.
  co_return *guard;
}

asio::awaitable<void> write_value(RwLock<std::string>& lock, std::string value) {
  auto guard = co_await lock.write();
  *guard = std::move(value);
}

asio::awaitable<int> increment(RwLock<int>& lock) {
  auto guard = co_await lock.write();
  co_return ++*guard;
}

// 0 when the lock came first, 1 when the timer did.
asio::awaitable<std::size_t> write_or_timeout(RwLock<int>& lock) {
  // If the timer wins, the write wait is cancelled and has ended before the result is returned.
  auto result = co_await (lock.write() || sleep_for(1ms));
  co_return result.index();
}

// The counters shadow the lock: each is raised after a guard is taken and lowered before it is
// released, so a writer must see itself alone and a reader must see no writer.
struct Shared {
  RwLock<long> lock{0};
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> broken{false};
  std::atomic<int> writes{0};
};

asio::awaitable<void> read_and_write_rounds(Shared& shared, int task, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  for (int r = 0; r < rounds; ++r) {
    // Every fourth round writes, shifted by task so that reads and writes mix: task 1 writes in
    // rounds 3, 7, 11 and so on. With 60 rounds that is 15 writes per task, 480 for 32 tasks.
    if ((task + r) % 4 == 0) {
      auto guard = co_await shared.lock.write();
      if (++shared.writers != 1 || shared.readers.load() != 0) shared.broken = true;
      long seen = *guard;
      // Suspends with the guard held and the old value in hand, so another writer let in here
      // would cause a lost update.
      co_await asio::post(ex, asio::use_awaitable);
      *guard = seen + 1;
      // Lowered before the guard goes at the end of the block; later, the next writer could count
      // two.
      --shared.writers;
      ++shared.writes;
    } else {
      auto guard = co_await shared.lock.read();
      ++shared.readers;
      if (shared.writers.load() != 0) shared.broken = true;
      co_await asio::post(ex, asio::use_awaitable);
      --shared.readers;
    }
  }
}

TEST(RwLockTest, ReadersShareTheValue) {
  Runtime rt(4);
  RwLock<std::string> lock("127.0.0.1:8787");
  auto first = rt.block_on(lock.read());
  // A second reader gets in while the first still holds its guard.
  EXPECT_EQ(spawn(rt, read_value(lock)).get(), "127.0.0.1:8787");
  EXPECT_EQ(*first, "127.0.0.1:8787");
  EXPECT_EQ(first->size(), 14u);
}

TEST(RwLockTest, WriterWaitsForReadersAndLaterReadersWaitForTheWriter) {
  Runtime rt(4);
  RwLock<std::string> lock("old");
  auto reader = rt.block_on(lock.read());

  auto writer = spawn(rt, write_value(lock, "new"));
  // The writer must be in the queue before the late reader starts, or that reader would simply
  // join the first one.
  wait_until([&] { return lock.waiting() == 1; });
  auto late_reader = spawn(rt, read_value(lock));
  wait_until([&] { return lock.waiting() == 2; });
  EXPECT_FALSE(is_ready(writer));
  EXPECT_FALSE(is_ready(late_reader));

  reader.unlock();
  writer.get();
  // Reading "new" shows that the late reader was served after the writer, though only a reader
  // held the lock when it arrived.
  EXPECT_EQ(late_reader.get(), "new");
  EXPECT_EQ(lock.waiting(), 0u);
}

TEST(RwLockTest, WritersExcludeEachOther) {
  Runtime rt(4);
  RwLock<int> lock(0);
  auto first = rt.block_on(lock.write());
  auto second = spawn(rt, increment(lock));
  wait_until([&] { return lock.waiting() == 1; });
  *first = 10;
  first.unlock();
  // 10 was written under the first guard, and the waiting increment makes it 11.
  EXPECT_EQ(second.get(), 11);
}

TEST(RwLockTest, CancelledWriterLetsTheReadersBehindItIn) {
  Runtime rt(4);
  RwLock<int> lock(7);
  auto reader = rt.block_on(lock.read());

  auto strand = asio::make_strand(rt.io());
  asio::cancellation_signal signal;
  // The slot ties the signal to this one wait, so that it can be cancelled without a timer.
  auto writer = asio::co_spawn(strand, lock.write(),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  wait_until([&] { return lock.waiting() == 1; });
  auto late_reader = spawn(rt, read_value(lock));
  wait_until([&] { return lock.waiting() == 2; });

  // Emitted on the writer's own strand, because a cancellation signal must not run at the same
  // time as the coroutine it cancels.
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(writer.get(), boost::system::system_error);
  // The first reader still holds its guard: the late one got in beside it.
  EXPECT_EQ(late_reader.get(), 7);
  EXPECT_EQ(lock.waiting(), 0u);
}

TEST(RwLockTest, TimedOutWriteTakesNothing) {
  Runtime rt(4);
  RwLock<int> lock(1);
  auto reader = rt.block_on(lock.read());
  EXPECT_EQ(spawn(rt, write_or_timeout(lock)).get(), 1u);
  reader.unlock();
  // Would never return if the timed-out write still held the lock or its place in the queue.
  auto writer = rt.block_on(lock.write());
  EXPECT_EQ(*writer, 1);
}

TEST(RwLockTest, StressReadersAndWritersOnSeveralThreads) {
  Runtime rt(8);
  constexpr int kTasks = 32;
  constexpr int kRounds = 60;
  Shared shared;

  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(spawn(rt, read_and_write_rounds(shared, t, kRounds)));
  }
  for (auto& t : tasks) t.get();

  EXPECT_FALSE(shared.broken.load());
  // The temporary guard lives to the end of the full expression, so the value is read under the
  // lock. It must equal the number of writes, as each adds one.
  EXPECT_EQ(*rt.block_on(shared.lock.read()), shared.writes.load());
  EXPECT_EQ(shared.lock.waiting(), 0u);
}

// What `latest` shows: the value as the last writer left it, never one being written.
TEST(RwLockTest, LatestShowsTheValueOnceTheWriterUnlocks) {
  Runtime rt(4);
  RwLock<std::string> lock("old");
  const auto latest = [&] { return lock.latest([](const std::string& v) { return v; }); };
  EXPECT_EQ(latest(), "old");

  auto writer = rt.block_on(lock.write());
  *writer = "half";
  EXPECT_EQ(latest(), "old");
  // A guard moved on publishes once, when its last holder unlocks.
  auto moved = std::move(writer);
  // The moved-from guard holds nothing, so this neither unlocks nor publishes the half-done value.
  writer.unlock();
  EXPECT_EQ(latest(), "old");
  *moved = "new";
  moved.unlock();
  EXPECT_EQ(latest(), "new");
  EXPECT_EQ(*rt.block_on(lock.read()), "new");
}

// A thread's copy belongs to one lock: two locks of a type, and a new one where an old one
// was, never show each other's values.
TEST(RwLockTest, LatestKeepsTheLocksOfOneTypeApart) {
  auto first = std::make_unique<RwLock<int>>(1);
  RwLock<int> second(2);
  const auto latest = [](const RwLock<int>& lock) { return lock.latest([](int v) { return v; }); };
  // The rounds alternate between the locks so that later reads meet whatever this thread kept from
  // earlier ones.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(latest(*first), 1);
    EXPECT_EQ(latest(second), 2);
  }
  // The old lock is freed before the new one is made, so the new one may get the same address; a
  // copy recognised by address alone would still show 1.
  first.reset();
  first = std::make_unique<RwLock<int>>(3);
  EXPECT_EQ(latest(*first), 3);
  EXPECT_EQ(latest(second), 2);
}

// Threads looking on while a writer counts up see the count only go up, and its last value.
TEST(RwLockTest, LatestOnSeveralThreadsFollowsTheWriter) {
  Runtime rt(4);
  RwLock<long> lock(0);
  constexpr long kWrites = 2000;
  std::atomic<bool> done{false};
  std::atomic<bool> backwards{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      long last = 0;
      while (!done) {
        const long seen = lock.latest([](long v) { return v; });
        if (seen < last) backwards = true;
        last = seen;
      }
      // done is set after the last guard has unlocked, so from here on only 2000 is right. The
      // same flag reports a stale final value.
      if (lock.latest([](long v) { return v; }) != kWrites) backwards = true;
    });
  }
  // The temporary guard unlocks at the end of each statement, so each value is published before
  // the next is written.
  for (long i = 1; i <= kWrites; ++i) *rt.block_on(lock.write()) = i;
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_FALSE(backwards.load());
}

}  // namespace
}  // namespace velnor::common
