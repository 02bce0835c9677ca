/*
 * Checks a token bucket limiter that keeps one bucket per key, and the pruning that bounds its
 * table. The tests pass the time in as an argument and step it by hand, so nothing sleeps and
 * refills come out exact. They also write into the buckets directly to set up ages and read back
 * token counts. A bucket holds at most 12 tokens and gains one per ten seconds; a new key is
 * refused when the table is still too large after pruning.
 */
#include "api/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace velnor::api {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed instant well after the clock's epoch, so results do not depend on when the tests run.
const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(24);

// Fills the table with `count` keys "k0".."k<count-1>", all last used at `last`.
void fill(RateLimits& table, int count, Clock::time_point last) {
  for (int i = 0; i < count; ++i) {
    // Each bucket starts full. `emplace` leaves an existing key untouched, so the table should be
    // empty beforehand.
    table.buckets.emplace("k" + std::to_string(i), RateBucket{12.0, last});
  }
}

TEST(RateLimit, ThirteenAttemptsWithinASecondRefuseTheLast) {
  RateLimits table;
  // The attempts fall between 0 and 550 ms, too short a span to earn back a whole token.
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(rate_limit(table, "127.0.0.1", kStart + milliseconds(i * 50))) << i;
  }
  // By 900 ms the refill is 0.09 of a token, still short of the one an attempt costs.
  EXPECT_FALSE(rate_limit(table, "127.0.0.1", kStart + milliseconds(900)));
  // Another address has a bucket of its own.
  EXPECT_TRUE(rate_limit(table, "::1", kStart + milliseconds(900)));
}

TEST(RateLimit, RefillsOneTokenPerTenSeconds) {
  RateLimits table;
  // Twelve attempts at one instant empty the bucket with no refill in between, which makes the
  // sums below exact.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(rate_limit(table, "c", kStart));
  ASSERT_FALSE(rate_limit(table, "c", kStart));
  // 9.999 seconds give 0.9999 of a token, which is not rounded up.
  EXPECT_FALSE(rate_limit(table, "c", kStart + milliseconds(9999)));
  // A refused attempt costs nothing: the refill so far is kept.
  EXPECT_TRUE(rate_limit(table, "c", kStart + seconds(10)));
  // The token earned by the tenth second was spent just above, so a second attempt at the same
  // instant fails.
  EXPECT_FALSE(rate_limit(table, "c", kStart + seconds(10)));
  EXPECT_TRUE(rate_limit(table, "c", kStart + seconds(20)));
}

TEST(RateLimit, RefillIsFractionalAndCapped) {
  RateLimits table;
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(rate_limit(table, "c", kStart));
  // Five seconds give half a token, five more the other half.
  table.buckets.at("c").last = kStart;
  EXPECT_FALSE(rate_limit(table, "c", kStart + seconds(5)));
  // The refused attempt stored its half token and moved `last` to second 5. The attempt at second
  // 10 therefore adds 0.5 for five seconds, reaches 1.0 and spends it.
  EXPECT_DOUBLE_EQ(table.buckets.at("c").tokens, 0.5);
  EXPECT_TRUE(rate_limit(table, "c", kStart + seconds(10)));
  EXPECT_NEAR(table.buckets.at("c").tokens, 0.0, 1e-9);
  // An hour idle fills the bucket to 12, not beyond.
  EXPECT_TRUE(rate_limit(table, "c", kStart + seconds(3610)));
  // 3600 idle seconds would give 360 tokens; the cap leaves 12, and this attempt takes one.
  EXPECT_DOUBLE_EQ(table.buckets.at("c").tokens, 11.0);
}

TEST(RateLimit, ClockBehindLastRefillsNothing) {
  RateLimits table;
  // The bucket was last used 100 seconds after the time of the attempt, so the elapsed time is
  // negative and must not take tokens away.
  table.buckets.emplace("c", RateBucket{0.5, kStart + seconds(100)});
  EXPECT_FALSE(rate_limit(table, "c", kStart));
  EXPECT_DOUBLE_EQ(table.buckets.at("c").tokens, 0.5);
  // `last` moves back to the earlier time, so later refills count from there instead of waiting
  // for the clock to catch up.
  EXPECT_EQ(table.buckets.at("c").last, kStart);
}

struct TableCase {
  const char* name;
  int keys;             // keys already held
  int idle;             // of them, the first `idle` were last used 600 s before now
  bool new_key_allowed;
  std::size_t size_after;
};

class RateLimitTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(RateLimitTable, NewKey) {
  const TableCase& c = GetParam();
  RateLimits table;
  const Clock::time_point now = kStart + seconds(1000);
  // 599 seconds is one short of the idle age that pruning removes, so these keys stay.
  fill(table, c.keys, now - seconds(599));
  for (int i = 0; i < c.idle; ++i) {
    table.buckets.at("k" + std::to_string(i)).last = now - seconds(600);
  }
  EXPECT_EQ(rate_limit(table, "new", now), c.new_key_allowed);
  EXPECT_EQ(table.buckets.size(), c.size_after);
  EXPECT_EQ(table.buckets.contains("new"), c.new_key_allowed);
}

// Pruning and refusal start above 10000 keys. With 10000 held, idle keys stay and the new one
// makes 10001. With 10001 held, three idle keys go, leaving 9998 plus the new one, 9999. With
// 10002 and one idle, 10001 remain, so the new key is refused, though the pruning stands.
INSTANTIATE_TEST_SUITE_P(
    Keys, RateLimitTable,
    ::testing::Values(TableCase{"TenThousandGrowsTo10001", 10000, 0, true, 10001},
                      TableCase{"TenThousandKeepsIdleKeys", 10000, 5, true, 10001},
                      TableCase{"TenThousandAndOneRecentRefuse", 10001, 0, false, 10001},
                      TableCase{"IdleKeysArePrunedFirst", 10001, 3, true, 9999},
                      TableCase{"OneIdleKeyMakesRoom", 10001, 1, true, 10001},
                      TableCase{"PruningDownTo10001StillRefuses", 10002, 1, false, 10001}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RateLimit, KnownKeyIsServedWhileTheTableIsFull) {
  RateLimits table;
  const Clock::time_point now = kStart + seconds(1000);
  fill(table, 10001, now - seconds(10));
  // The size check concerns new keys; a key that already has a bucket is served from it.
  EXPECT_TRUE(rate_limit(table, "k7", now));
  EXPECT_DOUBLE_EQ(table.buckets.at("k7").tokens, 11.0);
  EXPECT_EQ(table.buckets.size(), 10001u);
}

TEST(PruneRateLimits, RemovesBucketsIdleForSixHundredWholeSeconds) {
  std::unordered_map<std::string, RateBucket> buckets;
  const Clock::time_point now = kStart + seconds(1000);
  buckets.emplace("idle-600", RateBucket{1.0, now - seconds(600)});
  // Idle time is counted in whole seconds, so 599.999 truncates to 599 and the bucket stays.
  buckets.emplace("idle-599.999", RateBucket{1.0, now - milliseconds(599999)});
  buckets.emplace("idle-700", RateBucket{1.0, now - seconds(700)});
  // A last use in the future gives a negative idle time, which does not count as idle.
  buckets.emplace("future", RateBucket{1.0, now + seconds(700)});
  prune_rate_limits(buckets, now);
  EXPECT_FALSE(buckets.contains("idle-600"));
  EXPECT_FALSE(buckets.contains("idle-700"));
  EXPECT_TRUE(buckets.contains("idle-599.999"));
  EXPECT_TRUE(buckets.contains("future"));
}

}  // namespace
}  // namespace velnor::api
