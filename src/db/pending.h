// Internal: one asynchronous result that exactly one party delivers.
//
// A coroutine waits with `wait_for(p, deadline, begin)`. The result comes from whoever
// delivers first: the party `begin` handed `p` to (a worker job, the pool granting a permit),
// the deadline (DbError pool_timeout) or the cancellation of the waiting coroutine
// (operation_aborted). A late delivery is refused and its value left with the caller, so a
// job that finishes after its waiter gave up just drops its result. The waiter resumes on its
// own executor. All members are thread-safe.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "db/error.h"

namespace velnor::db::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The value of an operation that only completes.
struct Done {};

template <class T>
class Pending : public std::enable_shared_from_this<Pending<T>> {
 public:
  using Handler = asio::any_completion_handler<void(std::exception_ptr, T)>;

  // Called once when the waiter gave up (deadline or cancellation), after the refusal of
  // further deliveries; set before waiting.
  void on_abandon(std::function<void()> fn) { abandoned_ = std::move(fn); }

  // Resumes the waiter with `value` (moved from only when accepted); false when the result
  // was delivered already.
  bool deliver(T&& value) { return finish(nullptr, &value); }
  bool fail(std::exception_ptr error) { return finish(error, nullptr); }

  bool delivered() const {
    std::lock_guard lock(mu_);
    return done_;
  }

  template <class H>
  void arm(H&& handler, std::optional<Clock::time_point> deadline) {
    // The waiting coroutine keeps its executor's work counted while it waits.
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::weak_ptr<Pending> weak = this->weak_from_this();
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(mu_);
      executor_ = executor;
      handler_.emplace(std::forward<H>(handler));
      if (deadline) {
        timer = std::make_shared<asio::steady_timer>(asio::make_strand(executor), *deadline);
        timer_ = timer;
      }
    }
    if (slot.is_connected()) {
      slot.assign([weak](asio::cancellation_type) {
        if (auto self = weak.lock()) {
          self->abandon(std::make_exception_ptr(
              boost::system::system_error(asio::error::operation_aborted)));
        }
      });
    }
    if (timer) {
      // Started on the timer's strand, where a later cancel() is queued behind it.
      asio::post(timer->get_executor(), [timer, weak] {
        timer->async_wait([weak](boost::system::error_code ec) {
          if (ec) return;
          if (auto self = weak.lock()) self->abandon(std::make_exception_ptr(pool_timeout_error()));
        });
      });
    }
  }

 private:
  void abandon(std::exception_ptr error) {
    if (finish(error, nullptr) && abandoned_) abandoned_();
  }

  bool finish(std::exception_ptr error, T* value) {
    std::unique_lock lock(mu_);
    if (done_) return false;
    done_ = true;
    T result = value != nullptr ? std::move(*value) : T{};
    Handler handler = std::move(*handler_);
    handler_.reset();
    asio::any_io_executor executor = std::move(executor_);
    std::shared_ptr<asio::steady_timer> timer = std::move(timer_);
    lock.unlock();
    if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    asio::post(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
      std::move(handler)(error, std::move(result));
    });
    return true;
  }

  mutable std::mutex mu_;
  bool done_ = false;
  std::optional<Handler> handler_;
  asio::any_io_executor executor_;
  std::shared_ptr<asio::steady_timer> timer_;
  std::function<void()> abandoned_;
};

// Waits for `p`; `begin()` runs once the wait is armed and hands `p` to whoever delivers.
template <class T, class Begin>
asio::awaitable<T> wait_for(std::shared_ptr<Pending<T>> p, std::optional<Clock::time_point> deadline,
                            Begin begin) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
      [&](auto handler) {
        p->arm(std::move(handler), deadline);
        begin();
      },
      asio::use_awaitable);
}

}  // namespace velnor::db::detail
