#include "db/worker.h"

#include <atomic>
#include <list>
#include <thread>

namespace velnor::db::detail {

namespace {

struct Running {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};

// Every worker thread not joined yet.
struct Threads {
  std::mutex mu;
  std::list<Running> running;

  // For a process that never called join_worker_threads (tests): its pools are closed by now.
  ~Threads() {
    for (auto& r : running) r.thread.join();
  }

  // Joins the threads whose loop has ended (each is then about to return).
  void reap_ended() {
    for (auto it = running.begin(); it != running.end();) {
      if (it->ended->load()) {
        it->thread.join();
        it = running.erase(it);
      } else {
        ++it;
      }
    }
  }
};

Threads& threads() {
  static Threads t;
  return t;
}

}  // namespace

std::shared_ptr<Worker> Worker::start() {
  std::shared_ptr<Worker> w(new Worker());
  auto ended = std::make_shared<std::atomic<bool>>(false);
  Threads& t = threads();
  std::lock_guard lock(t.mu);
  t.reap_ended();
  t.running.push_back(Running{std::thread([w, ended]() mutable {
                                w->loop();
                                w.reset();  // the Worker goes before the thread reports its end
                                ended->store(true);
                              }),
                              ended});
  return w;
}

void Worker::post(Job job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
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

void Worker::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job(driver_);
  }
  driver_.reset();
}

}  // namespace velnor::db::detail

namespace velnor::db {

void join_worker_threads() {
  auto& t = detail::threads();
  std::list<detail::Running> running;
  {
    std::lock_guard lock(t.mu);
    running.swap(t.running);
  }
  for (auto& r : running) r.thread.join();
}

}  // namespace velnor::db
