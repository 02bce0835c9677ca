/*
 * Tests a one-time signal that coroutines wait for and that stays set once given. Waits may start
 * before or after notify(), which may come from a thread the runtime does not own, and a wait
 * cancelled by a timer must neither fire the signal nor disturb later waits.
 */
#include "common/notification.h"

#include "async_test_support.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace velnor::common {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::is_ready;
using test::sleep_for;
using test::spawn;

// Coroutines take what they use as parameters: a capturing lambda would die before its frame.

asio::awaitable<void> wait_shared(std::shared_ptr<Notification> done) { co_await done->wait(); }

// 0 when the signal came first, 1 when the timer did.
asio::awaitable<std::size_t> wait_or_timeout(Notification& done) {
  auto result = co_await (done.wait() || sleep_for(1ms));
  co_return result.index();
}

TEST(NotificationTest, SignalGivenBeforeTheWaitIsRemembered) {
  Runtime rt(2);
  Notification done;
  done.notify();
  EXPECT_TRUE(done.notified());
  // The wait starts after the signal, so get() would block for good if the signal were not
  // remembered.
  spawn(rt, done.wait()).get();
}

TEST(NotificationTest, SignalFromAThreadOutsideTheRuntimeReleasesEveryWaiter) {
  Runtime rt(4);
  auto done = std::make_shared<Notification>();
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(spawn(rt, wait_shared(done)));
  }
  EXPECT_FALSE(done->notified());
  // The waiters may not have reached wait() yet; early and late ones must both be released, so no
  // step here waits for them to queue.
  std::thread([done] { done->notify(); }).join();
  for (auto& w : waiters) w.get();
  // A second signal changes nothing.
  done->notify();
  EXPECT_TRUE(done->notified());
}

TEST(NotificationTest, WaitThatLosesARaceLeavesTheSignalUnfired) {
  Runtime rt(4);
  Notification done;
  EXPECT_EQ(spawn(rt, wait_or_timeout(done)).get(), 1u);
  EXPECT_FALSE(done.notified());

  auto waiter = spawn(rt, done.wait());
  // Holds whether or not the coroutine has started, as nobody has signalled yet.
  EXPECT_FALSE(is_ready(waiter));
  done.notify();
  waiter.get();
}

}  // namespace
}  // namespace velnor::common
