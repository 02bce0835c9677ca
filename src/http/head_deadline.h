// HeadDeadline: how long a client may take to complete a request head (internal to the
// server).
//
// Armed when the connection opens and again after every answer, disarmed when a request head
// (HTTP/2: the preface and SETTINGS, or a header block) is complete. When an armed deadline passes, the
// connection's work is cancelled at its current wait through `signal`, the signal the
// connection's coroutine was spawned under. Strand-confined.
#pragma once

#include <chrono>
#include <memory>

#include "http/deadline.h"

namespace velnor::http {

class HeadDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Armed from now.
  HeadDeadline(const asio::any_io_executor& executor, Clock::duration limit,
               asio::cancellation_signal& signal);
  ~HeadDeadline() { deadline_->close(); }

  HeadDeadline(const HeadDeadline&) = delete;
  HeadDeadline& operator=(const HeadDeadline&) = delete;

  void arm() { deadline_->arm(limit_); }
  void disarm() { deadline_->disarm(); }
  Clock::duration limit() const { return limit_; }

 private:
  std::shared_ptr<Deadline> deadline_;
  Clock::duration limit_;
};

}  // namespace velnor::http
