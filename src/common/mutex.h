// Mutex: an asynchronous mutex without data (the backup lock, the setup submission lock).
//
// `co_await m.lock()` waits in strict arrival order and returns a Guard that unlocks when
// destroyed. A wait cancelled while queued (a `||` race it loses, a cancellation slot, terminal
// cancellation) takes nothing and leaves the queue.
//
// Thread-safe: lock from any coroutine on any executor; the guard may be dropped on any thread.
// Race a lock wait against another operation only from a strand (see common/semaphore.h).
// A Mutex destroyed while coroutines wait ends their waits with operation_aborted.
#pragma once

#include "common/gate.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace velnor::common {

namespace asio = boost::asio;

class Mutex {
 public:
  // Holds the mutex until destroyed or unlocked; a default-constructed Guard holds nothing.
  class Guard {
   public:
    Guard() = default;

    explicit operator bool() const { return static_cast<bool>(lease_); }
    void unlock() { lease_.release(); }

   private:
    friend class Mutex;
    explicit Guard(detail::Lease lease) : lease_(std::move(lease)) {}

    detail::Lease lease_;
  };

  Mutex();
  ~Mutex();

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits in line for the mutex. Throws boost::system::system_error (operation_aborted) when
  // cancelled while waiting or when the mutex is destroyed first.
  asio::awaitable<Guard> lock();

  // For tests and status.
  bool locked() const { return gate_->available() == 0; }
  std::size_t waiting() const { return gate_->waiting(); }

 private:
  std::shared_ptr<detail::Gate> gate_;
};

}  // namespace velnor::common
