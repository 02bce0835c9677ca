// The runtime: one io_context run by worker threads, plus the blocking pool.
//
// Request handling, timers and database completions run as coroutines on the io_context.
// CPU-heavy or blocking work (Argon2, file I/O in bulk) goes to the blocking pool through
// `run_blocking`, so the awaiting coroutine holds no worker thread meanwhile.
// Runtime methods are thread-safe; the destructor stops the workers and joins them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace velnor::common {

namespace asio = boost::asio;

// The process-wide pool for blocking work; created on first use.
asio::thread_pool& blocking_pool();

namespace detail {
template <class F>
asio::awaitable<std::invoke_result_t<F&>> invoke_on_pool(F fn) {
  co_return fn();
}
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result
// (or the exception `fn` threw). `fn` is moved to the pool and must own what it uses.
// g++ 12 destroys a lambda or aggregate temporary that is built inside a co_await expression
// twice: build a capturing `fn` as a named variable and pass it with std::move.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  // Named steps for the same reason: no class temporary inside the co_await expression.
  auto task = detail::invoke_on_pool(std::move(fn));
  auto op = asio::co_spawn(blocking_pool(), std::move(task), asio::use_awaitable);
  co_return co_await std::move(op);
}

class Runtime {
 public:
  // `threads` worker threads; 0 means the hardware concurrency (at least 2).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the runtime and blocks the calling thread (not a worker) until it ends;
  // returns its result or rethrows its exception.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Stops the io_context and joins the workers; idempotent.
  void shutdown();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

}  // namespace velnor::common
