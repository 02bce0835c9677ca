// Counting semaphores for the server's limiters, and the Permit they hand out.
//
// Semaphore: `co_await sem.acquire()` waits in strict arrival order for one permit (or for
// several at once: a budget of bytes hands out one permit per byte). A wait that
// is cancelled while queued (the loser of `co_await (sem.acquire() || timer.async_wait(...))`,
// a cancellation slot, terminal cancellation of the coroutine) takes no permit and leaves the
// queue; a permit given back goes to the next waiter in line.
// TrySemaphore: `try_acquire()` takes a permit only if one is free at once; it never waits.
//
// Thread-safe: any thread may acquire or release; waiters resume on their own executor, never
// inside another caller. As with every Asio operation in a multi-threaded io_context, a
// coroutine that races a wait against another operation should run on a strand, so that the
// race's cancellation and the wait's completion are not emitted on two threads at once.
// A semaphore destroyed while coroutines wait ends their waits with operation_aborted; permits
// still held may outlive it.
#pragma once

#include "common/gate.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace velnor::common {

namespace asio = boost::asio;

// One permit of a Semaphore or TrySemaphore, given back when destroyed. A default-constructed
// or moved-from Permit holds nothing.
class Permit {
 public:
  Permit() = default;

  explicit operator bool() const { return static_cast<bool>(lease_); }

  // Gives the permit back before the end of the scope.
  void release() { lease_.release(); }
  // Keeps `permits` of the permits held and gives the rest back at once.
  void shrink(std::size_t permits) { lease_.shrink(permits); }

 private:
  friend class Semaphore;
  friend class TrySemaphore;
  explicit Permit(detail::Lease lease) : lease_(std::move(lease)) {}

  detail::Lease lease_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();

  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits in line for `permits` permits, at most the semaphore's size, and holds them in one
  // Permit. Throws boost::system::system_error (operation_aborted) when cancelled while
  // waiting or when the semaphore is destroyed first.
  asio::awaitable<Permit> acquire(std::size_t permits = 1);
  // `permits` permits if they are free now and nobody waits in line, else nothing.
  std::optional<Permit> try_acquire(std::size_t permits = 1);

  // Permits free at the moment, and waits queued; for tests and status.
  std::size_t available() const { return gate_->available(); }
  std::size_t waiting() const { return gate_->waiting(); }

 private:
  std::shared_ptr<detail::Gate> gate_;
};

class TrySemaphore {
 public:
  explicit TrySemaphore(std::size_t permits);

  TrySemaphore(const TrySemaphore&) = delete;
  TrySemaphore& operator=(const TrySemaphore&) = delete;

  // A permit if one is free now, else nothing.
  std::optional<Permit> try_acquire();

  std::size_t available() const { return gate_->available(); }

 private:
  std::shared_ptr<detail::Gate> gate_;
};

}  // namespace velnor::common
