/*
 * Checks how service control codes are answered and how a stop reaches a waiting coroutine.
 * make_stop_signal() yields a connected pair: the sender is used or dropped by the test, and the
 * receiver goes to a coroutine that sets a shared flag once its wait ends. The coroutine makes
 * progress only while the io_context runs, so each test acts on the sender, runs the context
 * briefly and then reads the flag.
 */
#include "windows/service_entry.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/service_dispatcher.h"

namespace velnor::windows {
namespace {

namespace asio = boost::asio;

// Runs wait_service_stop on `io` and tells whether it completed.
std::shared_ptr<bool> start_wait(asio::io_context& io, StopReceiver receiver) {
  auto done = std::make_shared<bool>(false);
  // The receiver and flag are parameters, not captures: parameters live in the coroutine frame,
  // while the lambda object is gone once this statement ends.
  asio::co_spawn(
      io,
      [](StopReceiver r, std::shared_ptr<bool> flag) -> asio::awaitable<void> {
        co_await wait_service_stop(std::move(r));
        *flag = true;
      }(std::move(receiver), done),
      asio::detached);
  return done;
}

TEST(ServiceControl, AnswersByControlAndSendsTheStopOnce) {
  const struct {
    std::uint32_t control;
    std::uint32_t result;
    bool stops;
  } cases[] = {
      {platform::SERVICE_CONTROL_STOP, platform::NO_ERROR, true},
      {platform::SERVICE_CONTROL_SHUTDOWN, platform::NO_ERROR, true},
      {platform::SERVICE_CONTROL_INTERROGATE, platform::NO_ERROR, false},
      {platform::SERVICE_CONTROL_PAUSE, platform::ERROR_CALL_NOT_IMPLEMENTED, false},
      {platform::SERVICE_CONTROL_CONTINUE, platform::ERROR_CALL_NOT_IMPLEMENTED, false},
      {0x40, platform::ERROR_CALL_NOT_IMPLEMENTED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    asio::io_context io;
    auto [sender, receiver] = make_stop_signal();
    std::optional<StopSender> slot(std::move(sender));
    const auto stopped = start_wait(io, std::move(receiver));
    EXPECT_EQ(handle_service_control(slot, c.control, 0, nullptr), c.result);
    // The time limit keeps a wait that no stop ends from hanging the test.
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(*stopped, c.stops);
    EXPECT_EQ(slot.has_value(), !c.stops);
    if (c.stops) {
      // A second stop finds the slot empty: still NO_ERROR, nothing else happens.
      EXPECT_EQ(handle_service_control(slot, c.control, 0, nullptr), platform::NO_ERROR);
    }
  }
}

TEST(StopSignal, AStopSentBeforeTheWaitOrASenderDroppedEndsTheWait) {
  for (const bool send : {true, false}) {
    asio::io_context io;
    auto [sender, receiver] = make_stop_signal();
    if (send) {
      sender.send();
    } else {
      // Moving the sender into this block destroys it at the closing brace, before the wait
      // starts; the moved-from variable itself lives on until the iteration ends.
      StopSender gone = std::move(sender);
    }
    const auto stopped = start_wait(io, std::move(receiver));
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(*stopped) << (send ? "sent first" : "sender dropped");
  }
}

}  // namespace
}  // namespace velnor::windows
