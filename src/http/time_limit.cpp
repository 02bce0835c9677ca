#include "http/time_limit.h"

#include <exception>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/deadline.h"

namespace velnor::http {

namespace {

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Outside a connection: the work gets a coroutine, a signal and a deadline of its own.
asio::awaitable<Limited> within_limit_alone(std::chrono::steady_clock::duration limit,
                                            asio::awaitable<Response> work) {
  const auto executor = co_await asio::this_coro::executor;
  asio::cancellation_signal signal;
  const auto deadline = Deadline::create(executor, signal);
  // The caller's own cancellation reaches the work too.
  const auto outer = co_await asio::this_coro::cancellation_state;
  auto outer_slot = outer.slot();
  if (outer_slot.is_connected()) {
    outer_slot.assign([&signal](asio::cancellation_type type) { signal.emit(type); });
  }
  deadline->arm(limit);
  auto [failure, response] = co_await asio::co_spawn(
      executor, std::move(work),
      asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable)));
  deadline->close();
  if (outer_slot.is_connected()) outer_slot.clear();
  if (deadline->passed()) co_return Limited{};
  if (failure && cancelled(outer)) co_return Limited{std::nullopt, true};
  if (failure) std::rethrow_exception(failure);
  co_return Limited{std::move(response)};
}

}  // namespace

asio::awaitable<Limited> within_limit(Request& request, std::chrono::steady_clock::duration limit,
                                      asio::awaitable<Response> work) {
  Deadline* deadline = request.deadline();
  if (deadline == nullptr) co_return co_await within_limit_alone(limit, std::move(work));

  // The deadline cancels this very coroutine's waits: its connection's (or stream's)
  // coroutine was spawned under the deadline's signal.
  deadline->arm(limit);
  std::optional<Response> response;
  std::exception_ptr failure;
  try {
    response.emplace(co_await std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  deadline->disarm();
  if (!cancelled(co_await asio::this_coro::cancellation_state)) {
    if (failure) std::rethrow_exception(failure);
    co_return Limited{std::move(response)};
  }
  // The connection goes on to write the answer: later waits must not see this cancellation.
  co_await asio::this_coro::reset_cancellation_state();
  co_return Limited{std::nullopt, !deadline->passed()};
}

}  // namespace velnor::http
