// WriteDeadline: how long an answer's bytes may make no progress (internal to the server).
//
// Runs while bytes are being written to the client and, on HTTP/2, while an answer waits for
// flow-control credit; every step of an answer's progress starts it again. When it passes, the
// connection is closed through `signal`, whose handler the connection installs, so a client
// that stops reading cannot hold a connection, what its answers hold, or a shutdown for ever.
// Strand-confined.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>

#include "http/deadline.h"

namespace velnor::http {

class WriteDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  WriteDeadline(const asio::any_io_executor& executor, Clock::duration limit,
                asio::cancellation_signal& signal)
      : deadline_(Deadline::create(executor, signal)), limit_(limit) {}
  ~WriteDeadline() { deadline_->close(); }

  WriteDeadline(const WriteDeadline&) = delete;
  WriteDeadline& operator=(const WriteDeadline&) = delete;

  // Starts the clock unless it runs already (an answer waiting keeps its own start).
  void start() {
    if (!running_) progress();
  }
  // An answer moved: the clock starts again from now.
  void progress() {
    running_ = true;
    deadline_->arm(limit_);
  }
  void stop() {
    running_ = false;
    deadline_->disarm();
  }
  Clock::duration limit() const { return limit_; }

 private:
  std::shared_ptr<Deadline> deadline_;
  Clock::duration limit_;
  bool running_ = false;
};

struct NoProgressHook {
  void operator()() const {}
};

// Writes all of `buffers` under `limit`, which is started and moved on by each write that takes
// some of the bytes; `moved` is called then too. The caller stops the limit.
template <class Stream, class Buffers, class OnProgress = NoProgressHook>
asio::awaitable<boost::system::error_code> write_watched(Stream& stream, const Buffers& buffers,
                                                         WriteDeadline& limit,
                                                         OnProgress moved = {}) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  limit.start();
  while (boost::beast::buffer_bytes(rest) > 0) {
    auto [ec, n] = co_await stream.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    rest.consume(n);
    limit.progress();
    moved();
  }
  co_return boost::system::error_code();
}

}  // namespace velnor::http
