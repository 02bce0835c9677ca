// A bounded queue of finished lines in front of one background writer thread.
//
// `push` never waits for the writer: when `capacity` lines are queued, the new line is
// dropped. `stop` asks the writer to finish: it is given up to 100 ms to take the request and
// then up to one second to write out what is queued; `stop` returns after that even if the
// writer has not finished (the thread then finishes on its own). `push` and `stop` are
// thread-safe; after `stop` every line is dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace velnor::main {

class LineQueue {
 public:
  using Writer = std::function<void(const std::string& line)>;
  using BatchWriter = std::function<void(std::span<const std::string> lines)>;

  // Starts the thread; `write` is called on it, one line at a time, in queue order.
  LineQueue(std::size_t capacity, Writer write);
  // Starts the thread; `write` is called on it with every line queued since its last call, in
  // queue order, so one system call can take them all.
  LineQueue(std::size_t capacity, BatchWriter write);
  ~LineQueue();  // stop()
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // False when the line was dropped (queue full or stopped).
  bool push(std::string line);

  // Idempotent.
  void stop();

 private:
  LineQueue(std::size_t capacity, BatchWriter write_batch, Writer write_line);

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velnor::main
