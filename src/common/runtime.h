// The runtime: a shared io_context run by N threads, N single-threaded worker io_contexts,
// and the runtime's blocking pool.
//
// Request handling, timers and database completions run as coroutines on them. `io()` is the
// shared one (any of its threads may run a handler: use strands for shared state). Each
// worker's io_context is run by that one thread alone, so everything on it is serialized
// without a strand and resumes on the thread it started on; `worker_executors` lets a server
// spread independent work (connections) over the workers.
// CPU-heavy or blocking work (Argon2, file I/O in bulk) goes to the blocking pool through
// `run_blocking`, so the awaiting coroutine holds no worker thread meanwhile.
// Runtime methods are thread-safe; shutdown joins the blocking pool before the workers stop,
// so no pool thread touches an io_context after the Runtime is gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace velnor::common {

namespace asio = boost::asio;

// The process-wide pool for blocking work of executors that belong to no Runtime; created on
// first use.
asio::thread_pool& blocking_pool();

// The blocking pool for coroutines on `executor`: its Runtime's own pool, or `blocking_pool()`.
asio::thread_pool& blocking_pool_for(const asio::any_io_executor& executor);

// One executor per worker thread of the Runtime that owns `executor`'s io_context, each run by
// a single thread; empty when that io_context belongs to no Runtime.
std::vector<asio::any_io_executor> worker_executors(const asio::any_io_executor& executor);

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
  auto& pool = blocking_pool_for(co_await asio::this_coro::executor);
  auto task = detail::invoke_on_pool(std::move(fn));
  auto op = asio::co_spawn(pool, std::move(task), asio::use_awaitable);
  co_return co_await std::move(op);
}

class Runtime {
 public:
  // `threads` worker threads; 0 means the hardware concurrency (at least 2).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The shared io_context.
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io().get_executor(); }
  // The pool `run_blocking` uses for coroutines on this runtime.
  asio::thread_pool& blocking() { return blocking_; }

  // Runs `task` on the runtime and blocks the calling thread (not a worker) until it ends;
  // returns its result or rethrows its exception.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(io(), std::move(task), asio::use_future).get();
  }

  // Joins the blocking pool, then stops the io_contexts and joins the workers; idempotent.
  void shutdown();

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  asio::io_context io_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;  // the workers'
  std::vector<WorkGuard> work_;
  std::vector<std::thread> workers_;
  // Declared after the contexts: work still queued on it is destroyed while they exist.
  asio::thread_pool blocking_;
};

}  // namespace velnor::common
