// Internal: the result of one job on a connection's worker thread, awaited by a coroutine.
//
// A coroutine waits with `wait_for(p, begin)`. The result comes from whoever is first: the
// worker job that `begin` handed `p` to, or the cancellation of the waiting coroutine
// (operation_aborted). A late delivery is refused and its value left with the caller, so a
// job that finishes after its waiter gave up just drops its result. Time limits are races
// against a timer, written where they apply (pool_state.cpp). The waiter resumes on its own
// executor. All members are thread-safe.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velnor::db::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The value of an operation that only completes.
struct Done {};

template <class T>
class Pending : public std::enable_shared_from_this<Pending<T>> {
 public:
  using Handler = asio::any_completion_handler<void(std::exception_ptr, T)>;

  // Called once when the waiter gave up, after the refusal of further deliveries; set before
  // waiting.
  void on_abandon(std::function<void()> fn) { abandoned_ = std::move(fn); }

  // Resumes the waiter with `value` (moved from only when accepted); false when the result
  // was delivered already.
  bool deliver(T&& value) { return finish(nullptr, &value); }
  // The error is moved along to the waiter, so that whoever failed keeps no share of it.
  bool fail(std::exception_ptr error) { return finish(std::move(error), nullptr); }

  bool delivered() const {
    std::lock_guard lock(mu_);
    return done_;
  }

  template <class H>
  void arm(H&& handler) {
    // The waiting coroutine keeps its executor's work counted while it waits.
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    {
      std::lock_guard lock(mu_);
      executor_ = executor;
      handler_.emplace(std::forward<H>(handler));
    }
    if (slot.is_connected()) {
      slot.assign([weak = this->weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) self->abandon();
      });
    }
  }

 private:
  void abandon() {
    const auto aborted =
        std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    if (finish(aborted, nullptr) && abandoned_) abandoned_();
  }

  bool finish(std::exception_ptr error, T* value) {
    std::unique_lock lock(mu_);
    if (done_) return false;
    done_ = true;
    T result = value != nullptr ? std::move(*value) : T{};
    Handler handler = std::move(*handler_);
    handler_.reset();
    asio::any_io_executor executor = std::move(executor_);
    lock.unlock();
    asio::post(executor, [handler = std::move(handler), error = std::move(error),
                          result = std::move(result)]() mutable {
      std::move(handler)(error, std::move(result));
    });
    return true;
  }

  mutable std::mutex mu_;
  bool done_ = false;
  std::optional<Handler> handler_;
  asio::any_io_executor executor_;
  std::function<void()> abandoned_;
};

// Waits for `p`; `begin()` runs once the wait is armed and hands `p` to whoever delivers.
template <class T, class Begin>
asio::awaitable<T> wait_for(std::shared_ptr<Pending<T>> p, Begin begin) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
      [&](auto handler) {
        p->arm(std::move(handler));
        begin();
      },
      asio::use_awaitable);
}

}  // namespace velnor::db::detail
