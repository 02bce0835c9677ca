// Notification: a one-shot signal that remembers it was given (setup completion, service stop).
//
// `notify()` fires it once, from any thread, also one that runs no io_context; later calls do
// nothing. `co_await wait()` completes at once when it has fired, before or after the wait
// began, so the order of signal and wait does not matter; every waiter is released. A wait
// cancelled while pending (a `||` race it loses, a cancellation slot, terminal cancellation)
// leaves and throws operation_aborted.
//
// Thread-safe. Race a wait against another operation only from a strand (see
// common/semaphore.h). Destroying a Notification while coroutines wait ends their waits with
// operation_aborted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace velnor::common {

namespace asio = boost::asio;

class Notification {
 public:
  Notification();
  ~Notification();

  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void notify();
  bool notified() const;

  // Completes when notified. Throws boost::system::system_error (operation_aborted) when
  // cancelled first or when the notification is destroyed first.
  asio::awaitable<void> wait();

 private:
  class State;
  std::shared_ptr<State> state_;
};

}  // namespace velnor::common
