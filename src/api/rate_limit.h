// The login rate limit: one token bucket per client address, shared by the three password
// entry points (console login, client login, registration).
//
// A new client gets 12 attempts at once, then one more every 10 seconds (fractional refill).
// The table is bounded: beyond 10000 keys, buckets idle for 600 seconds or more are dropped,
// and a new key is refused while more than 10000 remain. Thread-safe: every call locks the
// table's blocking mutex for its look-up and update only.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velnor::api {

// The attempts of a new client, and the most a bucket refills to.
inline constexpr double kRateCapacity = 12.0;

// One entry of the login rate-limit table.
struct RateBucket {
  double tokens = kRateCapacity;
  std::chrono::steady_clock::time_point last;
};

// The table of AppState.
struct RateLimits {
  std::mutex mutex;
  std::unordered_map<std::string, RateBucket> buckets;  // guarded by `mutex`
};

// True when the attempt of `key` is allowed (and charged), read against the steady clock.
bool rate_limit(RateLimits& table, std::string key);

// The same at the instant `now`, so tests can drive the clock.
bool rate_limit(RateLimits& table, std::string key, std::chrono::steady_clock::time_point now);

// Removes every bucket idle for at least 600 whole seconds at `now`; a bucket last used after
// `now` stays. The caller holds the table's mutex.
void prune_rate_limits(std::unordered_map<std::string, RateBucket>& buckets,
                       std::chrono::steady_clock::time_point now);

}  // namespace velnor::api
