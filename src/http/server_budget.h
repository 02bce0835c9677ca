// ServerBudget: a limit shared by the connections of every thread (atomic, lock-free), such as
// the request body bytes held before their handlers read them, or the HTTP/2 handlers running.
#pragma once

#include <atomic>
#include <cstddef>

namespace velnor::http {

class ServerBudget {
 public:
  explicit ServerBudget(std::size_t limit) : limit_(limit) {}

  ServerBudget(const ServerBudget&) = delete;
  ServerBudget& operator=(const ServerBudget&) = delete;

  // Takes `n` if that stays within the limit; false (and nothing taken) otherwise.
  bool try_take(std::size_t n);
  // Takes `n` whatever the limit.
  void charge(std::size_t n) { held_.fetch_add(n, std::memory_order_relaxed); }
  void give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace velnor::http
