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

asio::awaitable<void> ShutdownSignal::wait() {
  auto state = state_;
  Arm arm;
  {
    std::lock_guard lock(state->mutex);
    arm = std::move(state->arm);
    state->arm = nullptr;
  }
  if (arm) {
    // The source holds the signal weakly: it must not keep alive what owns it.
    std::weak_ptr<State> weak = state;
    Fire fire = [weak] {
      if (auto alive = weak.lock()) alive->fired.notify();
    };
    auto armed = arm(co_await asio::this_coro::executor, std::move(fire));
    std::lock_guard lock(state->mutex);
    state->armed = std::move(armed);
  }
  co_await state->fired.wait();
}

}  // namespace velnor::common
