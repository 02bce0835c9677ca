#include "db/worker.h"

namespace velnor::db::detail {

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
  std::list<Running> running;
  {
    std::lock_guard lock(mu_);
    running.swap(running_);
  }
  for (auto& r : running) r.thread.join();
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
