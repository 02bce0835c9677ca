// Notifier: a wake-up flag for one waiting coroutine on a strand (internal to the server).
//
// `notify` before `wait` is remembered, so a wake-up is never lost. Strand-confined: both
// functions must run on the executor the Notifier was made with.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velnor::http {

namespace asio = boost::asio;

class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& executor) : timer_(executor) {}

  void notify() {
    pending_ = true;
    timer_.cancel();
  }

  // Returns after a `notify` (or when the awaiting coroutine is cancelled).
  asio::awaitable<void> wait() {
    if (!pending_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace velnor::http
