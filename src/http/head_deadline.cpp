#include "http/head_deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velnor::http {

HeadDeadline::HeadDeadline(const asio::any_io_executor& executor, Clock::duration limit)
    : timer_(executor), limit_(limit), deadline_(Clock::now() + limit) {}

asio::awaitable<void> HeadDeadline::expired() {
  for (;;) {
    // An arm() after this point moves the deadline later, never earlier: waking at the old
    // time and looking again is enough.
    timer_.expires_at(deadline_.value_or(Clock::now() + limit_));
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (deadline_ && Clock::now() >= *deadline_) co_return;
  }
}

}  // namespace velnor::http
