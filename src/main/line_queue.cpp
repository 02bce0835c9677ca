#include "main/line_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace velnor::main {

namespace {
constexpr auto kGather = std::chrono::milliseconds(2);
}  // namespace

struct LineQueue::State {
  std::timed_mutex mutex;
  std::condition_variable_any wake;
  std::condition_variable_any finished;
  std::vector<std::string> lines;
  // Lines queued and not yet taken by the writer, counting those of its current batch: the
  // bound holds for everything waiting, not only for what is left in `lines`.
  std::atomic<std::size_t> pending{0};
  std::uint64_t queued = 0;    // lines accepted so far
  std::uint64_t flush_to = 0;  // the count of lines the latest flush waits for
  std::uint64_t synced = 0;    // the count of lines written and synced by the last flush
  std::size_t capacity;
  BatchWriter write_batch;
  Sync sync;
  std::atomic<bool> stopping{false};  // set without the lock, so push drops at once
  bool discard = false;  // stop has waited long enough: what is still queued is dropped
  bool done = false;
  std::thread thread;

  // The writer thread: drains the queue in batches, so `push` holds the lock only briefly.
  void run() {
    std::vector<std::string> batch;
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !lines.empty() || flush_to > synced; });
      if (discard || (lines.empty() && flush_to <= synced)) break;
      if (!stopping && flush_to <= synced) {
        // Let a burst gather: under load one wake-up and one write then take many lines, and
        // the pushes meanwhile find the queue non-empty and wake nobody.
        lock.unlock();
        std::this_thread::sleep_for(kGather);
        lock.lock();
        if (discard) break;
      }
      batch.swap(lines);
      const std::uint64_t through = queued;  // every line accepted so far is in the batch
      const bool flushing = flush_to > synced;
      lock.unlock();
      pending.fetch_sub(batch.size());
      if (!batch.empty()) write_batch(batch);
      batch.clear();  // keeps its capacity for the next swap
      if (flushing && sync) sync();
      lock.lock();
      if (flushing) {
        synced = through;
        finished.notify_all();
      }
    }
    done = true;
    finished.notify_all();
  }
};

LineQueue::LineQueue(std::size_t capacity, BatchWriter write, Sync sync)
    : state_(std::make_shared<State>()) {
  state_->capacity = capacity;
  state_->write_batch = std::move(write);
  state_->sync = std::move(sync);
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

LineQueue::~LineQueue() { stop(); }

bool LineQueue::push(std::string line) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping || state_->pending >= state_->capacity) return false;
  // The writer waits only for an empty queue, under this lock: a line behind others needs no
  // wake-up, and sparing it saves a system call per line under load.
  const bool was_empty = state_->lines.empty();
  state_->lines.push_back(std::move(line));
  ++state_->pending;
  ++state_->queued;
  if (was_empty) state_->wake.notify_one();
  return true;
}

bool LineQueue::flush(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  const std::uint64_t target = s.queued;
  if (s.synced >= target) return true;
  s.flush_to = std::max(s.flush_to, target);
  s.wake.notify_one();
  return s.finished.wait_for(lock, limit, [&] { return s.synced >= target || s.done; }) &&
         s.synced >= target;
}

void LineQueue::stop() {
  State& s = *state_;
  if (!s.thread.joinable()) return;
  s.stopping = true;
  {
    std::unique_lock lock(s.mutex);
    s.wake.notify_one();
    if (!s.finished.wait_for(lock, std::chrono::seconds(1), [&] { return s.done; })) {
      s.discard = true;
    }
  }
  s.thread.join();
}

}  // namespace velnor::main
