/*
 * A Gate with a single unit serves as the lock; a Guard holds that unit's Lease.
 */
#include "common/mutex.h"

namespace velnor::common {

Mutex::Mutex() : gate_(std::make_shared<detail::Gate>(1)) {}

Mutex::~Mutex() { gate_->abort_waiters(); }

asio::awaitable<Mutex::Guard> Mutex::lock() {
  // The local copy keeps the gate alive if the Mutex is destroyed during the wait.
  auto gate = gate_;
  detail::Lease lease = co_await gate->acquire(1);
  co_return Guard(std::move(lease));
}

}  // namespace velnor::common
