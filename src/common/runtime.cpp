#include "common/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <latch>
#include <string>

#include "common/cpus.h"
#include "common/log.h"

namespace velnor::common {

namespace {

// Registered in every io_context of a Runtime: how `run_blocking` finds the runtime's pool
// from nothing but an executor.
class RuntimeService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit RuntimeService(asio::execution_context& context) : service(context) {}

  // Set once, before the workers start.
  void init(asio::thread_pool& pool, asio::any_io_executor shared) {
    pool_ = &pool;
    shared_ = std::move(shared);
  }

  asio::thread_pool& pool() { return *pool_; }
  const asio::any_io_executor& shared() const { return shared_; }

 private:
  void shutdown() override { shared_ = asio::any_io_executor(); }

  asio::thread_pool* pool_ = nullptr;
  asio::any_io_executor shared_;
};

RuntimeService* service_of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<RuntimeService>(context)) return nullptr;
  return &asio::use_service<RuntimeService>(context);
}

// Runs `io` until it is stopped. A completion handler that throws must not end the process:
// the failure is logged and the thread goes on with the next handler.
// A single-threaded context's thread keeps polling for a short while after its last handler
// before it sleeps: the result of a database statement, or a client's next request, then
// finds it awake, which saves a wake-up (tens of microseconds on a virtual machine) per trip.
constexpr auto kAwake = std::chrono::microseconds(50);

void run_awake(asio::io_context& io) {
  auto idle_since = std::chrono::steady_clock::now();
  while (!io.stopped()) {
    if (io.poll() > 0) {
      idle_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - idle_since >= kAwake) {
      io.run_one();
      idle_since = std::chrono::steady_clock::now();
    }
  }
}

void run_guarded(asio::io_context& io, bool awake = false) {
  for (;;) {
    try {
      if (awake) {
        run_awake(io);
      } else {
        io.run();
      }
      return;
    } catch (const std::exception& e) {
      log::error("velnor_sync_server", "runtime task failed", {{"error", e.what()}});
    } catch (...) {
      log::error("velnor_sync_server", "runtime task failed", {{"error", "unknown error"}});
    }
  }
}

// Sized from the CPUs the process may use, with a floor: a few slow hashes or file copies
// must not hold up all the rest.
unsigned pool_size(unsigned cpus) { return std::max(4u, cpus); }
unsigned io_threads(unsigned cpus) { return std::max(2u, cpus); }

// "io-3": what the thread serves, and which of them it is, in a thread listing.
void name_thread(std::thread& thread, const char* role, unsigned index) {
  const std::string name = role + std::to_string(index);
  ::pthread_setname_np(thread.native_handle(), name.c_str());
}

// Names the `count` threads of `pool` "blocking-0", "blocking-1", ...: each of `count` jobs
// keeps its thread until all of them have started, so every thread takes exactly one.
void name_pool_threads(asio::thread_pool& pool, unsigned count) {
  auto started = std::make_shared<std::latch>(count);
  for (unsigned i = 0; i < count; ++i) {
    asio::post(pool, [started, i] {
      const std::string name = "blocking-" + std::to_string(i);
      ::pthread_setname_np(::pthread_self(), name.c_str());
      started->arrive_and_wait();
    });
  }
  started->wait();
}

}  // namespace

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(pool_size(usable_cpus()));
  return pool;
}

asio::thread_pool& blocking_pool_for(const asio::any_io_executor& executor) {
  auto* service = service_of(executor);
  return service ? service->pool() : blocking_pool();
}

asio::any_io_executor shared_executor(const asio::any_io_executor& executor) {
  auto* service = service_of(executor);
  return service && service->shared() ? service->shared() : executor;
}

Runtime::Runtime(unsigned threads) : Runtime(threads, usable_cpus()) {}

Runtime::Runtime(unsigned threads, unsigned cpus)
    : io_(static_cast<int>(threads == 0 ? io_threads(cpus) : threads)),
      blocking_(pool_size(cpus)) {
  if (threads == 0) threads = io_threads(cpus);
  name_pool_threads(blocking_, pool_size(cpus));
  for (unsigned i = 0; i < threads; ++i) {
    // One thread per io_context: the scheduler can skip most of its locking and wake-ups.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // Plain executors (no outstanding-work tracking): holding one keeps nothing running.
    executors_.push_back(contexts_.back()->get_executor());
  }
  // A plain executor (no outstanding-work tracking): a service must not keep its own
  // io_context running.
  const asio::any_io_executor shared = io_.get_executor();
  asio::use_service<RuntimeService>(io_).init(blocking_, shared);
  for (auto& context : contexts_) asio::use_service<RuntimeService>(*context).init(blocking_, shared);

  work_.push_back(asio::make_work_guard(io_));
  for (auto& context : contexts_) work_.push_back(asio::make_work_guard(*context));
  workers_.reserve(2 * threads);
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this] { run_guarded(io_); });
    name_thread(workers_.back(), "io-", i);
  }
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([io = contexts_[i].get()] { run_guarded(*io, true); });
    name_thread(workers_.back(), "worker-", i);
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // Pool tasks still running post their results to the workers, which therefore keep running
  // until the pool is idle; a pool thread may hold a worker's executor until it has exited.
  blocking_.join();
  work_.clear();
  io_.stop();
  for (auto& context : contexts_) context->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

}  // namespace velnor::common
