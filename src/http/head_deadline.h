// HeadDeadline: how long a client may take to complete a request head (internal to the
// server).
//
// Armed when the connection opens and again after every answer, disarmed when a request head
// (HTTP/2: the preface and SETTINGS) is complete. `expired` runs beside the connection's
// protocol, `co_await (serve() || deadline.expired())`, and completes when an armed deadline
// passes; cancelled, it completes at once. Arming and disarming only set the deadline: the
// timer wakes at most once per limit to look at it. Strand-confined.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velnor::http {

namespace asio = boost::asio;

class HeadDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Armed from now.
  HeadDeadline(const asio::any_io_executor& executor, Clock::duration limit);

  void arm() { deadline_ = Clock::now() + limit_; }
  void disarm() { deadline_.reset(); }

  asio::awaitable<void> expired();

 private:
  asio::steady_timer timer_;
  Clock::duration limit_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace velnor::http
