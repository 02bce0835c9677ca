/*
 * Logs slow statements and runs connect attempts on threads of their own, bounded by slots. A
 * start takes a slot before making its thread, which gives it back after the attempt and then
 * marks itself ended for a later join. Slots and mark are shared, so a thread can outlive its
 * ConnectThreads.
 */
#include "db/driver.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/log.h"

namespace velnor::db::detail {

void note_statement_time(std::string_view sql, std::chrono::steady_clock::time_point started) {
  constexpr auto kSlow = std::chrono::seconds(1);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (elapsed < kSlow) return;
  common::log::warn(
      "velnor_sql", "slow statement",
      {{"statement", sql},
       {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}});
}

void ConnectThreads::Slots::release() {
  {
    std::lock_guard lock(mu);
    ++free;
  }
  freed.notify_one();
}

// Zero is raised to one, since without a slot every start would wait out its deadline and fail.
ConnectThreads::ConnectThreads(std::size_t slots)
    : slots_(std::make_shared<Slots>(std::max<std::size_t>(slots, 1))) {}

ConnectThreads::~ConnectThreads() {
  join_ended();
  for (auto& r : running_) r.thread.detach();
}

bool ConnectThreads::start(std::function<void()> attempt,
                           std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(slots_->mu);
    if (!slots_->freed.wait_until(lock, deadline, [this] { return slots_->free > 0; })) {
      return false;
    }
    --slots_->free;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto run = [slots = slots_, ended, attempt = std::move(attempt)]() mutable {
    attempt();
    attempt = nullptr;  // what it holds goes before its slot is free
    slots->release();
    ended->store(true);
  };
  // Called before `mu_` is taken, because join_ended locks it too.
  join_ended();
  std::lock_guard lock(mu_);
  try {
    running_.push_back(Running{std::thread(std::move(run)), std::move(ended)});
  } catch (...) {
    // No thread came up to run the attempt, so its slot is given back here.
    slots_->release();
    throw;
  }
  return true;
}

void ConnectThreads::join_ended() {
  // A second caller waits here until the first has joined what it took.
  std::lock_guard joining(join_mu_);
  std::list<Running> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = running_.begin(); it != running_.end();) {
      // Taken before the splice, which moves `it` into the other list.
      const auto next = std::next(it);
      if (it->ended->load()) ended.splice(ended.end(), running_, it);
      it = next;
    }
  }
  // Joined outside `mu_`, so a start can add its thread meanwhile.
  for (auto& r : ended) r.thread.join();
}

}  // namespace velnor::db::detail
