// The runtime: a shared io_context run by N threads, N single-threaded worker io_contexts,
// and the runtime's blocking pool. The Runtime owns every thread it starts and joins them in
// `shutdown` (at the latest in its destructor).
//
// Request handling, timers and database completions run as coroutines on them. `io()` is the
// shared one (any of its threads may run a handler: use strands for shared state): the
// maintenance loop, backup jobs and signals run there. Each worker's io_context is run by that
// one thread alone, so everything on it is serialized without a strand and resumes on the
// thread it started on; the program hands `worker_executors()` to the server, which spreads
// its connections over them.
// CPU-heavy or blocking work (Argon2, file I/O in bulk) goes to the blocking pool through
// `run_blocking`, so the awaiting coroutine holds no worker thread meanwhile; cancelling
// that coroutine ends its wait at once while the work runs on to its end on the pool.
// A completion handler that throws on a runtime thread is logged at ERROR ("runtime task
// failed") and the thread runs on. The threads are named for a thread listing: "io-N" run the
// shared io_context, "worker-N" the workers, "blocking-N" make up the blocking pool (N from 0).
// Runtime methods are thread-safe; shutdown joins the blocking pool before the workers stop,
// so no pool thread touches an io_context after the Runtime is gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velnor::common {

namespace asio = boost::asio;

// The process-wide pool for blocking work of executors that belong to no Runtime; created on
// first use.
asio::thread_pool& blocking_pool();

// The blocking pool for coroutines on `executor`: its Runtime's own pool, or `blocking_pool()`.
asio::thread_pool& blocking_pool_for(const asio::any_io_executor& executor);

// The shared io_context's executor of the Runtime that owns `executor` (for background tasks
// started from a connection's worker), or `executor` itself when it belongs to no Runtime.
asio::any_io_executor shared_executor(const asio::any_io_executor& executor);

namespace detail {

template <class T>
using BlockingValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Empty after a cancellation: the waiter then gets only the exception.
template <class T>
using BlockingSignature = void(std::exception_ptr, std::optional<BlockingValue<T>>);

// Shared by the pool job (its owner) and the waiter's cancellation slot (a weak reference):
// it outlives whichever side is done first. Whoever takes the handler first resumes the
// waiter; the other finds it gone and does nothing.
template <class F, class Handler>
class BlockingCall {
 public:
  using Result = std::invoke_result_t<F&>;
  using Executor = asio::associated_executor_t<Handler>;

  BlockingCall(F fn, Handler handler)
      : fn_(std::move(fn)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}

  // On the pool.
  void run() {
    std::exception_ptr error;
    std::optional<BlockingValue<Result>> value;
    try {
      if constexpr (std::is_void_v<Result>) {
        fn_();
        value.emplace();
      } else {
        value.emplace(fn_());
      }
    } catch (...) {
      error = std::current_exception();
    }
    complete(error, std::move(value));
  }

  void cancel() {
    complete(std::make_exception_ptr(
                 boost::system::system_error(asio::error::operation_aborted)),
             std::nullopt);
  }

 private:
  void complete(std::exception_ptr error, std::optional<BlockingValue<Result>> value) {
    std::optional<Handler> handler;
    std::optional<asio::executor_work_guard<Executor>> work;
    {
      std::lock_guard lock(mutex_);
      take(handler_, handler);
      take(work_, work);
    }
    if (!handler) return;  // the other side was first; a late result is dropped here
    // Posted, never run inline: the waiter resumes on its own executor.
    auto resume = [handler = std::move(*handler), error, value = std::move(value)]() mutable {
      std::move(handler)(error, std::move(value));
    };
    asio::post(work->get_executor(), std::move(resume));
  }

  // Moves by construction: neither a handler nor a work guard can be assigned.
  template <class T>
  static void take(std::optional<T>& from, std::optional<T>& to) {
    if (!from) return;
    to.emplace(std::move(*from));
    from.reset();
  }

  F fn_;
  std::mutex mutex_;
  std::optional<asio::executor_work_guard<Executor>> work_;
  std::optional<Handler> handler_;
};

template <class Call>
struct CancelBlocking {
  std::weak_ptr<Call> call;

  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial)) ==
        asio::cancellation_type::none)
      return;
    if (auto alive = call.lock()) alive->cancel();
  }
};

struct InitiateBlocking {
  template <class Handler, class F>
  void operator()(Handler handler, F fn) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto& pool = blocking_pool_for(asio::get_associated_executor(handler));
    using Call = BlockingCall<F, Handler>;
    auto call = std::make_shared<Call>(std::move(fn), std::move(handler));
    if (slot.is_connected()) slot.template emplace<CancelBlocking<Call>>(CancelBlocking<Call>{call});
    auto job = [call] { call->run(); };
    asio::post(pool, std::move(job));
  }
};

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result
// (or the exception `fn` threw). `fn` is moved to the pool and must own what it uses.
// Cancelling the waiter (a lost `||` race, a cancellation slot) ends its wait at once with
// operation_aborted; `fn`, once handed to the pool, still runs to its end there and its
// result is discarded.
// g++ 12 destroys a lambda or aggregate temporary that is built inside a co_await expression
// twice: build a capturing `fn` as a named variable and pass it with std::move.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using Result = std::invoke_result_t<F&>;
  // Named steps for the same reason: no class temporary inside the co_await expression.
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, detail::BlockingSignature<Result>>(
      detail::InitiateBlocking{}, asio::use_awaitable, std::move(fn));
  auto value = co_await std::move(op);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*value);
}

class Runtime {
 public:
  // `threads` worker threads (and as many for the shared io_context); 0 means one for each CPU
  // the process may use (common::usable_cpus), at least 2. The blocking pool has a thread for
  // each such CPU, at least 4.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The shared io_context.
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io().get_executor(); }
  // The pool `run_blocking` uses for coroutines on this runtime.
  asio::thread_pool& blocking() { return blocking_; }
  // One executor per worker thread, each run by that single thread.
  const std::vector<asio::any_io_executor>& worker_executors() const { return executors_; }

  // Runs `task` on the runtime and blocks the calling thread (not a worker) until it ends;
  // returns its result or rethrows its exception.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(io(), std::move(task), asio::use_future).get();
  }

  // Joins the blocking pool, then stops the io_contexts and joins the workers; idempotent.
  void shutdown();

 private:
  Runtime(unsigned threads, unsigned cpus);

  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  asio::io_context io_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;  // the workers'
  std::vector<asio::any_io_executor> executors_;             // of contexts_, no work tracking
  std::vector<WorkGuard> work_;
  std::vector<std::thread> workers_;
  // Declared after the contexts: work still queued on it is destroyed while they exist.
  asio::thread_pool blocking_;
};

}  // namespace velnor::common
