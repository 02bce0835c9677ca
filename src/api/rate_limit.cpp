/*
 * Keeps one lazily refilled token bucket per key: no timer runs, each call credits the time since
 * the key's last call and then tries to take a token. Pruning happens inside the same call, once
 * the table has grown too large.
 */
#include "api/rate_limit.h"

#include <algorithm>
#include <cstddef>
#include <mutex>

namespace velnor::api {

namespace {

constexpr double kSecondsPerToken = 10.0;
constexpr std::size_t kPruneAbove = 10000;
constexpr std::chrono::seconds kIdleLimit{600};

}  // namespace

bool rate_limit(RateLimits& table, std::string key) {
  return rate_limit(table, std::move(key), std::chrono::steady_clock::now());
}

bool rate_limit(RateLimits& table, std::string key, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(table.mutex);
  auto& buckets = table.buckets;
  if (buckets.size() > kPruneAbove) {
    prune_rate_limits(buckets, now);
    if (buckets.size() > kPruneAbove && !buckets.contains(key)) return false;
  }
  RateBucket& bucket =
      buckets.try_emplace(std::move(key), RateBucket{kRateCapacity, now}).first->second;
  double elapsed = 0.0;
  // The clock is read before the lock is taken, so `now` may lie behind `last`; that counts as no
  // time passed.
  if (bucket.last < now) elapsed = std::chrono::duration<double>(now - bucket.last).count();
  // With 0.5 tokens left, 7 seconds later there are 1.2: the attempt passes and leaves 0.2.
  bucket.tokens = std::min(bucket.tokens + elapsed / kSecondsPerToken, kRateCapacity);
  bucket.last = now;
  if (bucket.tokens < 1.0) return false;
  bucket.tokens -= 1.0;
  return true;
}

void prune_rate_limits(std::unordered_map<std::string, RateBucket>& buckets,
                       std::chrono::steady_clock::time_point now) {
  std::erase_if(buckets, [now](const auto& entry) {
    const auto last = entry.second.last;
    return last <= now &&
           std::chrono::duration_cast<std::chrono::seconds>(now - last) >= kIdleLimit;
  });
}

}  // namespace velnor::api
