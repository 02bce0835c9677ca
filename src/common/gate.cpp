/*
 * Hands out units of a shared count and serves queued waiters in arrival order. Units are taken in
 * try_acquire and take_grants, under mutex_, and come back through Lease, whose release can grant
 * the next waiters. Waiters are completed only after mutex_ is unlocked, so code run by a
 * completion can call the gate again without deadlock.
 */
#include "common/gate.h"

#include <boost/asio/error.hpp>

#include <cassert>

namespace velnor::common::detail {

Lease::Lease(Lease&& other) noexcept
    : gate_(std::move(other.gate_)), units_(std::exchange(other.units_, 0)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    units_ = std::exchange(other.units_, 0);
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  if (!gate_) return;
  // Emptying gate_ first makes a second release a no-op, and the local pointer keeps the Gate
  // alive through the call even if this Lease was its last owner.
  auto gate = std::move(gate_);
  gate->release(std::exchange(units_, 0));
}

void Lease::shrink(std::size_t units) {
  if (!gate_ || units >= units_) return;
  if (units == 0) {
    release();
    return;
  }
  // Shrinking a Lease of 5 to 2 returns 3 units, which may be granted to waiters at once.
  gate_->release(units_ - units);
  units_ = units;
}

std::optional<Lease> Gate::try_acquire(std::size_t units) {
  std::lock_guard lock(mutex_);
  // A newcomer is refused while anyone waits, even with enough units free; otherwise it would
  // overtake the queue.
  if (!queue_.empty() || available_ < units) return std::nullopt;
  available_ -= units;
  return Lease(shared_from_this(), units);
}

void Gate::release(std::size_t units) {
  std::vector<Grant> grants;
  {
    std::lock_guard lock(mutex_);
    available_ += units;
    grants = take_grants();
  }
  complete(std::move(grants));
}

void Gate::cancel(std::uint64_t id) {
  std::optional<Queue::Waiter> cancelled;
  std::vector<Grant> grants;
  {
    std::lock_guard lock(mutex_);
    cancelled = queue_.remove(id);
    if (!cancelled) return;  // already granted: the waiter owns its lease and gives it back
    // A cancelled head (a writer) may have been holding back the waiters behind it.
    grants = take_grants();
  }
  std::move(*cancelled).complete(asio::error::operation_aborted, Lease());
  complete(std::move(grants));
}

void Gate::abort_waiters() {
  std::vector<Queue::Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters = queue_.take_all();
  }
  for (auto& w : waiters) std::move(w).complete(asio::error::operation_aborted, Lease());
}

std::size_t Gate::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Gate::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::vector<Gate::Grant> Gate::take_grants() {
  std::vector<Grant> grants;
  // Stops at the first waiter that does not fit: with 3 units free and waiters for 2, 2 and 1,
  // only the first is granted, and the last may not pass the second.
  while (!queue_.empty() && queue_.front().units() <= available_) {
    const std::size_t units = queue_.front().units();
    available_ -= units;
    grants.push_back(Grant{queue_.pop_front(), Lease(shared_from_this(), units)});
  }
  // Invariant: a waiter is queued only while the head cannot be served.
  assert(queue_.empty() || queue_.front().units() > available_);
  return grants;
}

void Gate::complete(std::vector<Grant> grants) {
  for (auto& g : grants) std::move(g.waiter).complete({}, std::move(g.lease));
}

}  // namespace velnor::common::detail
