#include "main/line_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velnor::main {

namespace {
constexpr auto kGather = std::chrono::milliseconds(2);
// Each thread queues into one of these by its own index, so the threads of a busy server do
// not all meet on one lock for every line; the writer puts the lines back in queue order.
constexpr std::size_t kShards = 64;

std::size_t shard_of_this_thread() {
  static std::atomic<std::size_t> threads{0};
  thread_local const std::size_t index = threads.fetch_add(1, std::memory_order_relaxed);
  return index % kShards;
}

struct Queued {
  std::uint64_t number;
  std::string line;
  bool dropped;  // pushed as the queue stopped: only its number is written off
};

struct alignas(64) Shard {
  std::mutex mutex;
  std::vector<Queued> lines;
};
}  // namespace

struct LineQueue::State {
  std::timed_mutex mutex;  // the writer's: its wake-ups, flushes and stop
  std::condition_variable_any wake;
  std::condition_variable_any finished;
  Shard shards[kShards];
  // Every accepted push takes the next number, its line's place in the order; the lines
  // waiting are those numbered and neither taken by the writer nor dropped at the stop. One
  // count written by every push: the other two change once a batch, or at the stop.
  std::atomic<std::uint64_t> numbered{0};
  std::atomic<std::uint64_t> taken{0};
  std::atomic<std::uint64_t> dropped{0};
  std::uint64_t waiting() const {
    // Read before `numbered`, which counts every line they count.
    const std::uint64_t gone = taken + dropped;
    return numbered - gone;
  }
  // The writer's own: the number of the next line to write, and the lines taken from the
  // shards that wait behind a line still on its way (numbered, not yet in its shard).
  std::uint64_t next = 0;
  std::vector<Queued> held;
  // Set by the writer, under `mutex`, while it waits for lines: only then does a push take
  // `mutex` to wake it.
  std::atomic<bool> idle{false};
  std::uint64_t flush_to = 0;  // the count of lines the latest flush waits for
  std::uint64_t synced = 0;    // the count of lines written and synced by the last flush
  std::size_t capacity;
  BatchWriter write_batch;
  Sync sync;
  std::atomic<bool> stopping{false};  // set without the lock, so push drops at once
  bool discard = false;  // stop has waited long enough: what is still queued is dropped
  bool done = false;
  std::thread thread;

  // Moves into `batch`, in number order, the queued lines that no line still on its way
  // comes before; the rest wait for the next round.
  void take(std::vector<std::string>& batch) {
    for (auto& shard : shards) {
      std::lock_guard lock(shard.mutex);
      std::move(shard.lines.begin(), shard.lines.end(), std::back_inserter(held));
      shard.lines.clear();
    }
    std::sort(held.begin(), held.end(),
              [](const Queued& a, const Queued& b) { return a.number < b.number; });
    std::size_t ready = 0;
    for (; ready < held.size() && held[ready].number == next; ++ready, ++next) {
      if (!held[ready].dropped) batch.push_back(std::move(held[ready].line));
    }
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(ready));
  }

  // The writer thread: drains the shards in batches, so `push` holds a lock only briefly.
  void run() {
    std::vector<std::string> batch;
    std::unique_lock lock(mutex);
    for (;;) {
      idle = true;
      wake.wait(lock, [&] { return stopping || waiting() > 0 || flush_to > synced; });
      idle = false;
      if (discard || (waiting() == 0 && flush_to <= synced)) break;
      if (!stopping && flush_to <= synced) {
        // Let a burst gather: under load one wake-up and one write then take many lines, and
        // the pushes meanwhile find the writer awake and wake nobody.
        lock.unlock();
        std::this_thread::sleep_for(kGather);
        lock.lock();
        if (discard) break;
      }
      // Every line pushed before the flush asked is in a shard by now: the flush's lock and
      // this thread's came after it.
      const std::uint64_t through = flush_to;
      const bool flushing = flush_to > synced;
      lock.unlock();
      take(batch);
      taken += batch.size();
      if (!batch.empty()) {
        write_batch(batch);
      } else if (!flushing) {
        std::this_thread::yield();  // a line on its way
      }
      batch.clear();  // keeps its capacity for the next batch
      if (flushing && sync) sync();
      lock.lock();
      if (flushing) {
        // Not past a line still on its way: the flush waits for it, and its round comes soon.
        synced = std::max(synced, std::min(through, next));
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
  State& s = *state_;
  // Past the bound by at most the pushes racing this one.
  if (s.stopping || s.waiting() >= s.capacity) return false;
  Shard& shard = s.shards[shard_of_this_thread()];
  bool stopped = false;
  {
    std::lock_guard lock(shard.mutex);
    // Room first: a numbered line must reach its shard, or the writer waits for it for ever.
    if (shard.lines.size() == shard.lines.capacity()) {
      shard.lines.reserve(std::max<std::size_t>(16, 2 * shard.lines.capacity()));
    }
    const std::uint64_t number = s.numbered.fetch_add(1);
    // Read after the number, as the writer reads them the other way round: either this push
    // sees the stop, or the writer sees the line coming and waits for it. A push that sees it
    // still leaves its number, which the writer may be waiting for.
    stopped = s.stopping;
    if (stopped) ++s.dropped;
    shard.lines.push_back({number, stopped ? std::string() : std::move(line), stopped});
  }
  if (!stopped && s.idle) {
    // The writer may be between its look at the count and its wait: its lock orders the two.
    { std::lock_guard lock(s.mutex); }
    s.wake.notify_one();
  }
  return !stopped;
}

bool LineQueue::flush(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  const std::uint64_t target = s.numbered.load();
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
