// A bounded queue of finished lines in front of one background writer thread.
//
// `push` never waits for the writer: when `capacity` lines are queued, the new line is
// dropped (pushes racing each other on several threads may pass the bound by one each). Each
// thread queues apart from the others; the lines are written in the order their pushes took
// places in the queue, so a line pushed after another has returned is written after it. `flush` waits, for a bounded time, until the lines queued before it are written
// and synced. `stop` asks the writer to finish: it has up to one second to write out what is
// queued; lines still queued after that are dropped, and `stop` joins the thread once the
// batch being written is done. `push`, `flush` and `stop` are thread-safe; after `stop` every
// line is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace velnor::main {

class LineQueue {
 public:
  using BatchWriter = std::function<void(std::span<const std::string> lines)>;
  using Sync = std::function<void()>;

  // Starts the thread; `write` is called on it with every line queued since its last call, in
  // queue order, so one system call can take them all. `sync`, when given, is called on it
  // after the writes that a `flush` waits for.
  LineQueue(std::size_t capacity, BatchWriter write, Sync sync = {});
  ~LineQueue();  // stop()
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // False when the line was dropped (queue full or stopped).
  bool push(std::string line);

  // Returns once every line queued before the call is written and synced (true), or after
  // `limit` (false), so that a disk that does not answer holds no caller for ever.
  bool flush(std::chrono::milliseconds limit);

  // Idempotent.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velnor::main
