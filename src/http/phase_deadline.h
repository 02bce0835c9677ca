// PhaseDeadline: how long one phase of a connection may take (internal to the server).
//
// A connection has two: the head deadline, armed when the connection opens and after every
// answer and disarmed when a request head is complete (HTTP/2: the preface and SETTINGS, or a
// header block); and the write deadline, which runs while bytes are being written to the client
// and is armed again each time kProgressFloor more of them have been taken, so a client that
// reads a byte now and then holds the connection no longer than one that reads none. When an
// armed deadline passes, the connection's work is ended through `signal`: the head deadline
// cancels the connection's coroutine at its current wait, the write deadline's handler closes
// the connection, so a client that stops reading cannot hold a connection, what its answers
// hold, or a shutdown for ever.
// Strand-confined; `close` before `signal` goes away.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "http/deadline.h"

namespace velnor::http {

// What an answer must move within one write limit: 16 KiB a minute is about 270 bytes/s, far
// below any real client.
inline constexpr std::size_t kProgressFloor = 16 * 1024;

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
    moved_ = 0;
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
  // Counts `bytes` written; once kProgressFloor have been since the last arm, arms again and
  // returns true.
  bool progress(std::size_t bytes) {
    moved_ += bytes;
    if (moved_ < kProgressFloor) return false;
    arm();
    return true;
  }
  // True once the armed limit has passed, until the next arm.
  bool passed() const { return deadline_->passed(); }
  // For good: the signal is not touched after this.
  void close() { deadline_->close(); }
  Clock::duration limit() const { return limit_; }

 private:
  std::shared_ptr<Deadline> deadline_;
  Clock::duration limit_;
  std::size_t moved_ = 0;  // bytes written since the last arm
  bool armed_ = false;
};

struct NoProgressHook {
  void operator()() const {}
};

// Writes all of `buffers` under `limit`, which is started, and armed again whenever the writes
// have taken kProgressFloor more bytes; `moved` is called then too. The caller disarms the
// limit, so an answer that finishes within it is never held to the floor.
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
    if (limit.progress(n)) moved();
  }
  co_return boost::system::error_code();
}

}  // namespace velnor::http
