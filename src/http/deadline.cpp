#include "http/deadline.h"

namespace velnor::http {

std::shared_ptr<Deadline> Deadline::create(const asio::any_io_executor& executor,
                                           asio::cancellation_signal& signal) {
  auto deadline = std::make_shared<Deadline>(executor, signal);
  deadline->share(deadline);
  return deadline;
}

Deadline::Deadline(const asio::any_io_executor& executor, asio::cancellation_signal& signal)
    : timer_(executor), signal_(&signal) {}

void Deadline::arm(Clock::duration limit) {
  if (closed_) return;
  deadline_ = Clock::now() + limit;
  passed_ = false;
  if (!waiting_) {
    timer_.expires_at(*deadline_);
    wait();
  } else if (timer_.expiry() > *deadline_ && timer_.expires_at(*deadline_) > 0) {
    // A shorter limit than the one the timer waited for: that wait ends aborted and leaves
    // the timer to this one. (Nothing cancelled: its wake-up is queued and looks again.)
    wait();
  }
  // Otherwise the timer wakes no later than the deadline and looks again.
}

void Deadline::close() {
  closed_ = true;
  deadline_.reset();
  timer_.cancel();
}

void Deadline::wait() {
  waiting_ = true;
  timer_.async_wait([self = self_.lock()](const boost::system::error_code& ec) { self->woke(ec); });
}

void Deadline::woke(const boost::system::error_code& ec) {
  // Aborted: closed, or re-armed earlier by a wait that now owns the timer.
  if (ec == asio::error::operation_aborted) return;
  waiting_ = false;
  if (closed_ || !deadline_) return;
  if (Clock::now() < *deadline_) {
    timer_.expires_at(*deadline_);
    wait();
    return;
  }
  deadline_.reset();
  passed_ = true;
  signal_->emit(asio::cancellation_type::terminal);
}

}  // namespace velnor::http
