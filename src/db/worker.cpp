#include "db/worker.h"

#include <chrono>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velnor::db::detail {

namespace {

// A transaction's next statement usually comes tens of microseconds after the last result:
// waiting for it awake saves a sleep and a wake-up per statement.
constexpr auto kSpin = std::chrono::microseconds(50);

void relax() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

}  // namespace

WorkerThreads::~WorkerThreads() {
  for (auto& r : running_) r.thread.detach();
}

std::shared_ptr<Worker> WorkerThreads::start() {
  std::shared_ptr<Worker> w(new Worker());
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->ended->load()) {
      it->thread.join();
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
  running_.push_back(Running{std::thread([w, ended]() mutable {
                               w->loop();
                               w.reset();  // the Worker goes before the thread says it ended
                               ended->store(true);
                             }),
                             ended});
  return w;
}

void WorkerThreads::join_all() {
  // A second caller waits here until the first has joined what it took.
  std::lock_guard joining(join_mu_);
  std::list<Running> running;
  {
    std::lock_guard lock(mu_);
    running.swap(running_);
  }
  for (auto& r : running) r.thread.join();
}

void Worker::post(Job job) {
  // The job can finish, its waiter resume and drop the link, and the thread end before the
  // notify below: the Worker must outlive it.
  const auto self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
  }
  cv_.notify_one();
}

void Worker::run_or_post(Job job) {
  const auto self = shared_from_this();  // the thread may end as soon as the driver is free
  {
    std::unique_lock lock(mu_);
    if (busy_ || !jobs_.empty() || stopping_) {
      jobs_.push_back(std::move(job));
      queued_.store(jobs_.size(), std::memory_order_release);
      lock.unlock();
      cv_.notify_one();
      return;
    }
    busy_ = true;
  }
  job(driver_);
  job = nullptr;
  finished();
}

void Worker::finished() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  cv_.notify_one();
}

void Worker::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
}

bool Worker::next(Job& job) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (queued_.load(std::memory_order_acquire) == 0 &&
         std::chrono::steady_clock::now() < until) {
    relax();
  }
  const auto ready = [this] { return !busy_ && (stopping_ || !jobs_.empty()); };
  std::unique_lock lock(mu_);
  cv_.wait(lock, ready);
  if (jobs_.empty()) return false;
  job = std::move(jobs_.front());
  jobs_.pop_front();
  queued_.store(jobs_.size(), std::memory_order_release);
  busy_ = true;
  return true;
}

void Worker::loop() {
  Job job;
  while (next(job)) {
    job(driver_);
    job = nullptr;
    finished();
  }
  driver_.reset();
}

}  // namespace velnor::db::detail
