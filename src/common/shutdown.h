// ShutdownSignal: the one-shot signal that ends a serving process (Ctrl-C at the console, the
// service manager's stop request).
//
// A shared handle: copies share one signal. `fire()` sets it once, from any thread (also one
// that runs no io_context); later calls do nothing. `co_await signal.wait()` completes once it
// has fired, before or after the wait began. A wait cancelled while pending (the loser of a
// `||` race) leaves the signal as it was, so the same signal can be waited on again later: the
// serving process waits on it first in the race against the setup wizard, then in the server's
// graceful shutdown.
//
// A source that must be registered (the console interrupt) passes an `Arm`: it runs once, at
// the first wait, with that waiter's executor and a way to fire the signal, and returns what
// must stay alive for the registration to hold (released with the last copy of the signal).
// Until then the source is not registered, so an interrupt before the first wait gets the
// system's default handling.
//
// Thread-safe. Race a wait against another operation only from a strand (common/semaphore.h).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace velnor::common {

namespace asio = boost::asio;

class ShutdownSignal {
 public:
  using Fire = std::function<void()>;
  using Arm = std::function<std::shared_ptr<void>(const asio::any_io_executor&, Fire)>;

  // A signal fired only through `fire()` (and the arm's Fire, when one is given).
  explicit ShutdownSignal(Arm arm = {});

  void fire();
  bool fired() const;

  // Registers the source now (once; later calls do nothing), for a waiter that starts work
  // which the signal must be able to interrupt before its own wait has begun.
  void arm(const asio::any_io_executor& executor);

  // Completes when the signal has fired; arms the source at the first call. Throws
  // boost::system::system_error (operation_aborted) when cancelled first.
  asio::awaitable<void> wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velnor::common
