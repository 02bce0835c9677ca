#include "common/shutdown.h"

#include <boost/asio/this_coro.hpp>

#include <mutex>

#include "common/notification.h"

namespace velnor::common {

struct ShutdownSignal::State {
  Notification fired;
  std::mutex mutex;
  Arm arm;                        // taken by the first wait
  std::shared_ptr<void> armed;    // what keeps the source registered
};

ShutdownSignal::ShutdownSignal(Arm arm) : state_(std::make_shared<State>()) {
  state_->arm = std::move(arm);
}

void ShutdownSignal::fire() { state_->fired.notify(); }

bool ShutdownSignal::fired() const { return state_->fired.notified(); }

void ShutdownSignal::arm(const asio::any_io_executor& executor) {
  Arm arm;
  {
    std::lock_guard lock(state_->mutex);
    arm = std::move(state_->arm);
    state_->arm = nullptr;
  }
  if (!arm) return;
  // The source holds the signal weakly: it must not keep alive what owns it.
  std::weak_ptr<State> weak = state_;
  Fire fire = [weak] {
    if (auto alive = weak.lock()) alive->fired.notify();
  };
  auto armed = arm(executor, std::move(fire));
  std::lock_guard lock(state_->mutex);
  state_->armed = std::move(armed);
}

asio::awaitable<void> ShutdownSignal::wait() {
  auto state = state_;
  arm(co_await asio::this_coro::executor);
  co_await state->fired.wait();
}

}  // namespace velnor::common
