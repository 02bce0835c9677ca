// The login rate limit: one token bucket per client address, shared by the three password
// entry points (console login, client login, registration).
//
// A new client gets 12 attempts at once, then one more every 10 seconds (fractional refill).
// The table is bounded: beyond 10000 keys, buckets idle for 600 seconds or more are dropped,
// and a new key is refused while more than 10000 remain. Thread-safe: every call locks the
// table's blocking mutex for its look-up and update only.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

#include "api/app_state.h"

namespace velnor::api {

// True when the attempt of `key` is allowed (and charged), read against the steady clock.
bool rate_limit(RateLimits& table, std::string key);

// The same at the instant `now`, so tests can drive the clock.
bool rate_limit(RateLimits& table, std::string key, std::chrono::steady_clock::time_point now);

// Removes every bucket idle for at least 600 whole seconds at `now`; a bucket last used after
// `now` stays. The caller holds the table's mutex.
void prune_rate_limits(std::unordered_map<std::string, RateBucket>& buckets,
                       std::chrono::steady_clock::time_point now);

}  // namespace velnor::api
