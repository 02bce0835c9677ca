#include "db/worker.h"

#include <thread>

namespace velnor::db::detail {

std::shared_ptr<Worker> Worker::start() {
  std::shared_ptr<Worker> w(new Worker());
  std::thread([w] { w->loop(); }).detach();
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
