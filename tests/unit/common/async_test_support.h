// Helpers for the async tests: start a coroutine on its own strand of a multi-threaded runtime
// and watch for states that other threads reach.
#pragma once

#include "common/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace velnor::common::test {

// Runs `task` on a new strand of `rt`; the strand serialises the coroutine with the
// cancellations its races emit.
template <class T>
std::future<T> spawn(Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(asio::make_strand(rt.io()), std::move(task), asio::use_future);
}

// Spins until `done()` holds; the tests wait for states, never for durations.
template <class Pred>
void wait_until(Pred done) {
  while (!done()) std::this_thread::yield();
}

template <class T>
bool is_ready(const std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A timer that fires after `d` on the calling coroutine's executor.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velnor::common::test
