/*
 * Wraps leases from a shared gate in permits; acquire() suspends until the gate grants one, while
 * both try_acquire() methods turn a refusal into nullopt.
 */
#include "common/semaphore.h"

namespace velnor::common {

Semaphore::Semaphore(std::size_t permits) : gate_(std::make_shared<detail::Gate>(permits)) {}

Semaphore::~Semaphore() { gate_->abort_waiters(); }

asio::awaitable<Permit> Semaphore::acquire(std::size_t permits) {
  // Held across the suspension, since the semaphore, and gate_ with it, may be destroyed before
  // the wait ends.
  auto gate = gate_;
  detail::Lease lease = co_await gate->acquire(permits);
  co_return Permit(std::move(lease));
}

TrySemaphore::TrySemaphore(std::size_t permits)
    : gate_(std::make_shared<detail::Gate>(permits)) {}

std::optional<Permit> Semaphore::try_acquire(std::size_t permits) {
  auto lease = gate_->try_acquire(permits);
  if (!lease) return std::nullopt;
  return Permit(std::move(*lease));
}

std::optional<Permit> TrySemaphore::try_acquire() {
  auto lease = gate_->try_acquire(1);
  if (!lease) return std::nullopt;
  return Permit(std::move(*lease));
}

}  // namespace velnor::common
