/*
 * Makes its deadline through Deadline::create, because the timer's handler locks the self pointer
 * set there.
 */
#include "http/head_deadline.h"

namespace velnor::http {

HeadDeadline::HeadDeadline(const asio::any_io_executor& executor, Clock::duration limit,
                           asio::cancellation_signal& signal)
    : deadline_(Deadline::create(executor, signal)), limit_(limit) {
  deadline_->arm(limit_);
}

}  // namespace velnor::http
