#include "main/line_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace velnor::main {
namespace {

// A batch writer that hands `write` one line at a time, in order.
template <class F>
LineQueue::BatchWriter each_line(F write) {
  return [write](std::span<const std::string> lines) mutable {
    for (const auto& line : lines) write(line);
  };
}

TEST(LineQueue, WritesLinesInOrderAndFlushesOnStop) {
  std::vector<std::string> written;
  LineQueue queue(8, each_line([&](const std::string& line) { written.push_back(line); }));
  EXPECT_TRUE(queue.push("a\n"));
  EXPECT_TRUE(queue.push("b\n"));
  queue.stop();
  EXPECT_EQ(written, (std::vector<std::string>{"a\n", "b\n"}));
  EXPECT_FALSE(queue.push("late\n"));
}

TEST(LineQueue, DropsNewLinesWhenFullWithoutWaiting) {
  std::promise<void> writer_busy;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::string> written;
  LineQueue queue(3, each_line([&](const std::string& line) {
    if (written.empty()) {
      writer_busy.set_value();
      released.wait();  // the disk "falls behind"
    }
    written.push_back(line);
  }));

  ASSERT_TRUE(queue.push("first\n"));
  writer_busy.get_future().wait();  // the writer holds "first"; the queue is empty again
  EXPECT_TRUE(queue.push("1\n"));
  EXPECT_TRUE(queue.push("2\n"));
  EXPECT_TRUE(queue.push("3\n"));
  EXPECT_FALSE(queue.push("dropped\n"));
  EXPECT_FALSE(queue.push("dropped too\n"));

  release.set_value();
  queue.stop();
  EXPECT_EQ(written, (std::vector<std::string>{"first\n", "1\n", "2\n", "3\n"}));
}

// The lines of a batch leave the bound when the writer takes them, so a slow write of a full
// batch leaves room for a full queue behind it.
TEST(LineQueue, CountsTheLinesOfTheBatchBeingWritten) {
  std::promise<void> first_busy, second_busy, release_first, release_second;
  auto first_released = release_first.get_future().share();
  auto second_released = release_second.get_future().share();
  std::vector<std::string> written;
  LineQueue queue(3, each_line([&](const std::string& line) {
    if (line == "first\n") {
      first_busy.set_value();
      first_released.wait();
    }
    if (line == "1\n") {
      second_busy.set_value();
      second_released.wait();
    }
    written.push_back(line);
  }));

  ASSERT_TRUE(queue.push("first\n"));
  first_busy.get_future().wait();
  ASSERT_TRUE(queue.push("1\n"));
  ASSERT_TRUE(queue.push("2\n"));
  ASSERT_TRUE(queue.push("3\n"));
  EXPECT_FALSE(queue.push("dropped\n"));
  release_first.set_value();
  second_busy.get_future().wait();  // the writer holds the batch "1", "2", "3"
  EXPECT_TRUE(queue.push("4\n"));
  EXPECT_TRUE(queue.push("5\n"));
  EXPECT_TRUE(queue.push("6\n"));
  EXPECT_FALSE(queue.push("dropped too\n"));

  release_second.set_value();
  queue.stop();
  EXPECT_EQ(written,
            (std::vector<std::string>{"first\n", "1\n", "2\n", "3\n", "4\n", "5\n", "6\n"}));
}

TEST(LineQueue, HandsTheBatchWriterEverythingQueuedSinceItsLastCall) {
  std::promise<void> writer_busy;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::vector<std::string>> batches;
  LineQueue queue(3, [&](std::span<const std::string> lines) {
    if (batches.empty()) {
      writer_busy.set_value();
      released.wait();
    }
    batches.emplace_back(lines.begin(), lines.end());
  });

  ASSERT_TRUE(queue.push("first\n"));
  writer_busy.get_future().wait();  // the whole batch was taken: the bound is free again
  EXPECT_TRUE(queue.push("1\n"));
  EXPECT_TRUE(queue.push("2\n"));
  EXPECT_TRUE(queue.push("3\n"));
  EXPECT_FALSE(queue.push("dropped\n"));

  release.set_value();
  queue.stop();
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"first\n"}, {"1\n", "2\n", "3\n"}}));
}

// What a process about to end waits for: the lines queued before the flush, written, then
// synced; a flush with nothing new waits for nothing.
TEST(LineQueue, FlushReturnsOnceTheLinesBeforeItAreWrittenAndSynced) {
  std::mutex mu;
  std::vector<std::string> done;
  LineQueue queue(
      8,
      each_line([&](const std::string& line) {
        std::lock_guard lock(mu);
        done.push_back(line);
      }),
      [&] {
        std::lock_guard lock(mu);
        done.push_back("sync");
      });
  ASSERT_TRUE(queue.push("a\n"));
  ASSERT_TRUE(queue.push("b\n"));
  EXPECT_TRUE(queue.flush(std::chrono::minutes(1)));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(done, (std::vector<std::string>{"a\n", "b\n", "sync"}));
  }
  EXPECT_TRUE(queue.flush(std::chrono::minutes(1)));
  queue.stop();
  EXPECT_EQ(done, (std::vector<std::string>{"a\n", "b\n", "sync"}));
}

// A disk that does not answer holds a flush only until its limit.
TEST(LineQueue, FlushGivesUpAtItsLimit) {
  std::promise<void> writer_busy;
  std::promise<void> release;
  auto released = release.get_future().share();
  LineQueue queue(8, each_line([&](const std::string& line) {
    if (line == "stuck\n") {
      writer_busy.set_value();
      released.wait();
    }
  }));
  ASSERT_TRUE(queue.push("stuck\n"));
  writer_busy.get_future().wait();
  ASSERT_TRUE(queue.push("behind\n"));
  EXPECT_FALSE(queue.flush(std::chrono::milliseconds(100)));
  release.set_value();
  queue.stop();
}

// Threads that push in turn, one line each while holding the turn, so that every line comes
// after the one before it: they land in that order although each thread queues apart.
TEST(LineQueue, KeepsTheOrderOfLinesFromSeveralThreads) {
  constexpr int kThreads = 6;
  constexpr int kLines = 3000;
  std::mutex mu;
  std::vector<std::string> written;
  LineQueue queue(kThreads * kLines, each_line([&](const std::string& line) {
    std::lock_guard lock(mu);
    written.push_back(line);
  }));
  std::mutex turn_mutex;
  std::condition_variable turn_changed;
  int turn = 0;
  std::vector<std::string> pushed;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kThreads * kLines; i += kThreads) {
        std::unique_lock lock(turn_mutex);
        turn_changed.wait(lock, [&] { return turn == i; });
        const std::string line = std::to_string(i) + "\n";
        EXPECT_TRUE(queue.push(line));
        pushed.push_back(line);
        ++turn;
        turn_changed.notify_all();
      }
    });
  }
  for (auto& t : threads) t.join();
  queue.stop();
  EXPECT_EQ(written, pushed);
}

// Each thread's flush covers its own lines pushed before it, whatever the others push meanwhile.
TEST(LineQueue, FlushCoversTheLinesBeforeItWhileOtherThreadsPush) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::mutex mu;
  std::set<std::string> written;
  int synced_writes = 0;
  std::set<std::string> synced;
  LineQueue queue(
      1 << 20,
      each_line([&](const std::string& line) {
        std::lock_guard lock(mu);
        written.insert(line);
      }),
      [&] {
        std::lock_guard lock(mu);
        synced = written;
        ++synced_writes;
      });
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string line = std::to_string(t) + ":" + std::to_string(r) + "\n";
        ASSERT_TRUE(queue.push(line));
        ASSERT_TRUE(queue.flush(std::chrono::minutes(1)));
        std::lock_guard lock(mu);
        if (!synced.contains(line)) ++missing;
      }
    });
  }
  for (auto& t : threads) t.join();
  queue.stop();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(written.size(), std::size_t(kThreads * kRounds));
  EXPECT_GT(synced_writes, 0);
}

}  // namespace
}  // namespace velnor::main
