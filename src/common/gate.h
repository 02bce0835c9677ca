// Gate: a weighted FIFO semaphore, the one core under Semaphore, Mutex and RwLock (internal).
//
// A Gate holds `capacity` units. A request for n units is granted when no earlier request is
// still waiting and n units are free; so requests are served strictly in arrival order and a
// large request (a writer asking for every unit) is never overtaken by later small ones.
// Granted units are held by a Lease and come back when it is destroyed.
//
// Thread-safe: one std::mutex guards the state; waiters resume on their own executors.
// A Gate is owned by shared_ptr: leases and queued waits keep it alive.
#pragma once

#include "common/wait_queue.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velnor::common::detail {

class Gate;

// Units taken from a Gate; an empty Lease holds none. Move-only.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  explicit operator bool() const { return gate_ != nullptr; }

  // Gives the units back now; the Lease is empty afterwards.
  void release();
  // Gives back all but `units` of the units held now (none when it holds no more).
  void shrink(std::size_t units);

 private:
  friend class Gate;
  Lease(std::shared_ptr<Gate> gate, std::size_t units) : gate_(std::move(gate)), units_(units) {}

  std::shared_ptr<Gate> gate_;
  std::size_t units_ = 0;
};

// Units of a gate that stands for "all of it" (a writer's request).
inline constexpr std::size_t kAllUnits = std::numeric_limits<std::size_t>::max();

class Gate : public std::enable_shared_from_this<Gate> {
 public:
  explicit Gate(std::size_t capacity) : available_(capacity) {}

  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // `units` now if nobody waits and enough are free; never waits.
  std::optional<Lease> try_acquire(std::size_t units);

  // Waits in line for `units`. Cancellation (any type) while queued takes nothing and throws
  // boost::system::system_error(asio::error::operation_aborted).
  asio::awaitable<Lease> acquire(std::size_t units);

  // Ends every queued wait with operation_aborted; used when the owning lock is destroyed.
  void abort_waiters();

  std::size_t available() const;
  std::size_t waiting() const;

  // Slot handler entry: drops waiter `id` if it is still queued (WaitQueue).
  void cancel(std::uint64_t id);

 private:
  friend class Lease;
  using Queue = WaitQueue<Lease>;
  struct Grant {
    Queue::Waiter waiter;
    Lease lease;
  };

  template <class Handler>
  void enqueue(std::size_t units, Handler&& handler, const asio::any_io_executor& fallback);
  void release(std::size_t units);
  // Takes the waiters at the head that now fit. Caller holds mutex_.
  std::vector<Grant> take_grants();
  static void complete(std::vector<Grant> grants);

  mutable std::mutex mutex_;
  std::size_t available_;
  Queue queue_;
};

inline asio::awaitable<Lease> Gate::acquire(std::size_t units) {
  auto self = shared_from_this();
  if (auto lease = try_acquire(units)) co_return std::move(*lease);
  auto executor = co_await asio::this_coro::executor;
  // A named initiation: g++ 12 destroys a capturing lambda temporary inside a co_await
  // expression twice.
  auto initiation = [self, units, executor](auto handler) {
    self->enqueue(units, std::move(handler), executor);
  };
  Lease lease = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                              void(boost::system::error_code, Lease)>(
      initiation, asio::use_awaitable);
  co_return lease;
}

template <class Handler>
void Gate::enqueue(std::size_t units, Handler&& handler, const asio::any_io_executor& fallback) {
  std::vector<Grant> grants;
  {
    std::lock_guard lock(mutex_);
    queue_.push(shared_from_this(), units, std::forward<Handler>(handler), fallback);
    // Free units may have appeared between the caller's try and this lock.
    grants = take_grants();
  }
  complete(std::move(grants));
}

}  // namespace velnor::common::detail
