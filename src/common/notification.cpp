/*
 * Implements a one-shot signal on a heap-allocated state that the handle and each pending wait
 * share. A wait returns early if the flag is set, otherwise it queues its handler. Firing,
 * destruction and cancellation each take waiters out of the queue under the mutex and complete
 * them after unlocking.
 */
#include "common/notification.h"

#include "common/wait_queue.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace velnor::common {

class Notification::State : public std::enable_shared_from_this<State> {
 public:
  using Queue = detail::WaitQueue<>;

  bool notified() const {
    std::lock_guard lock(mutex_);
    return notified_;
  }

  void notify() { finish_all(true, {}); }
  void abort_waiters() { finish_all(false, asio::error::operation_aborted); }

  template <class Handler>
  void enqueue(Handler&& handler, const asio::any_io_executor& fallback) {
    std::vector<Queue::Waiter> waiters;
    {
      std::lock_guard lock(mutex_);
      // Queued before the flag is tested, so if the signal has already fired, take_all() hands
      // back this handler too and it completes below.
      queue_.push(shared_from_this(), 0, std::forward<Handler>(handler), fallback);
      // Fired between the caller's check and this lock.
      if (notified_) waiters = queue_.take_all();
    }
    for (auto& w : waiters) std::move(w).complete({});
  }

  // Slot handler entry (WaitQueue).
  void cancel(std::uint64_t id) {
    // Stays empty when the id is no longer queued, for instance because notify() took the waiter
    // first; nothing is completed then.
    std::optional<Queue::Waiter> cancelled;
    {
      std::lock_guard lock(mutex_);
      cancelled = queue_.remove(id);
    }
    if (cancelled) std::move(*cancelled).complete(asio::error::operation_aborted);
  }

 private:
  void finish_all(bool fire, boost::system::error_code ec) {
    std::vector<Queue::Waiter> waiters;
    {
      std::lock_guard lock(mutex_);
      // Set under the same lock that empties the queue: a concurrent enqueue() is either taken
      // here or sees the flag.
      if (fire) notified_ = true;
      waiters = queue_.take_all();
    }
    for (auto& w : waiters) std::move(w).complete(ec);
  }

  mutable std::mutex mutex_;
  bool notified_ = false;
  Queue queue_;
};

Notification::Notification() : state_(std::make_shared<State>()) {}

Notification::~Notification() { state_->abort_waiters(); }

void Notification::notify() { state_->notify(); }

bool Notification::notified() const { return state_->notified(); }

asio::awaitable<void> Notification::wait() {
  // The coroutine's own reference keeps the state valid if the Notification is destroyed during
  // the wait.
  auto state = state_;
  if (state->notified()) co_return;
  auto executor = co_await asio::this_coro::executor;
  // A named initiation: g++ 12 destroys a capturing lambda temporary inside a co_await
  // expression twice.
  auto initiation = [state, executor](auto handler) {
    state->enqueue(std::move(handler), executor);
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      initiation, asio::use_awaitable);
}

}  // namespace velnor::common
