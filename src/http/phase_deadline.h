// PhaseDeadline: how long one phase of a connection may take (internal to the server).
//
// A connection has two: the head deadline, armed when the connection opens and after every
// answer and disarmed when a request head is complete (HTTP/2: the preface and SETTINGS, or a
// header block); and the write deadline, which runs while bytes are being written to the client
// and is armed again by every write that takes some of them. When an armed deadline passes, the
// connection's work is ended through `signal`: the head deadline cancels the connection's
// coroutine at its current wait, the write deadline's handler closes the connection, so a client
// that stops reading cannot hold a connection, what its answers hold, or a shutdown for ever.
// Strand-confined.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "http/deadline.h"

namespace velnor::http {

class PhaseDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Not armed yet.
  PhaseDeadline(const asio::any_io_executor& executor, Clock::duration limit,
                asio::cancellation_signal& signal)
      : deadline_(Deadline::create(executor, signal)), limit_(limit) {}
  ~PhaseDeadline() { deadline_->close(); }

  PhaseDeadline(const PhaseDeadline&) = delete;
  PhaseDeadline& operator=(const PhaseDeadline&) = delete;

  // Passes the limit from now.
  void arm() {
    armed_ = true;
    deadline_->arm(limit_);
  }
  // arm() unless it is armed already (a clock that runs keeps its start).
  void start() {
    if (!armed_) arm();
  }
  void disarm() {
    armed_ = false;
    deadline_->disarm();
  }
  Clock::duration limit() const { return limit_; }

 private:
  std::shared_ptr<Deadline> deadline_;
  Clock::duration limit_;
  bool armed_ = false;
};

struct NoProgressHook {
  void operator()() const {}
};

// Writes all of `buffers` under `limit`, which is started and armed again by each write that
// takes some of the bytes; `moved` is called then too. The caller disarms the limit.
template <class Stream, class Buffers, class OnProgress = NoProgressHook>
asio::awaitable<boost::system::error_code> write_watched(Stream& stream, const Buffers& buffers,
                                                         PhaseDeadline& limit,
                                                         OnProgress moved = {}) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  limit.start();
  while (boost::beast::buffer_bytes(rest) > 0) {
    auto [ec, n] = co_await stream.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    rest.consume(n);
    limit.arm();
    moved();
  }
  co_return boost::system::error_code();
}

}  // namespace velnor::http
