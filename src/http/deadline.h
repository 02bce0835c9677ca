// Deadline: a time limit on the work of a connection or of an HTTP/2 stream (internal to the
// server, but for `within_limit` in http/time_limit.h).
//
// The work runs in a coroutine spawned under `signal`; when an armed deadline passes, the
// deadline emits a terminal cancellation there, so the work is cancelled at its current wait.
// Arming and disarming only set the time: the timer wakes at most once per limit to look at
// it, so a busy connection neither starts nor cancels a timer per request. The timer's handler
// holds the deadline: it is made shared by `create`, or lives inside a shared owner that
// `share` names. `close` before `signal` goes away. Strand-confined: every call on the
// executor it was made with.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velnor::http {

namespace asio = boost::asio;

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<Deadline> create(const asio::any_io_executor& executor,
                                          asio::cancellation_signal& signal);
  Deadline(const asio::any_io_executor& executor, asio::cancellation_signal& signal);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // For a deadline inside another object: `self` points at it and shares the owner's count
  // (the aliasing constructor). Before the first arm.
  void share(const std::shared_ptr<Deadline>& self) { self_ = self; }

  // Passes `limit` from now (replacing an earlier arm); clears `passed`.
  void arm(Clock::duration limit);
  void disarm() { deadline_.reset(); }
  // True once an armed deadline has passed, until the next arm.
  bool passed() const { return passed_; }
  // Disarms for good and lets the timer go; the signal is not touched after this.
  void close();

 private:
  void wait();
  void woke(const boost::system::error_code& ec);

  std::weak_ptr<Deadline> self_;
  asio::steady_timer timer_;
  asio::cancellation_signal* signal_;
  std::optional<Clock::time_point> deadline_;
  bool waiting_ = false;  // a wait on the timer is outstanding
  bool passed_ = false;
  bool closed_ = false;
};

}  // namespace velnor::http
