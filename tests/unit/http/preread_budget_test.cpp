#include "http/preread_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velnor::http {
namespace {

constexpr std::size_t kGrant = 64 * 1024;

TEST(PrereadBudget, AConnectionTakesNoMoreThanItsShare) {
  ServerBudget server(32 * kGrant);
  PrereadBudget connection(server, 16 * kGrant);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(connection.try_take(kGrant)) << i;
  EXPECT_FALSE(connection.try_take(kGrant));
  EXPECT_FALSE(connection.try_take(1));
  EXPECT_EQ(connection.held(), 16 * kGrant);
  EXPECT_EQ(server.held(), 16 * kGrant);
  connection.give(kGrant);
  EXPECT_TRUE(connection.try_take(kGrant));
}

TEST(PrereadBudget, ConnectionsShareTheServersLimit) {
  ServerBudget server(3 * kGrant);
  PrereadBudget a(server, 2 * kGrant);
  PrereadBudget b(server, 2 * kGrant);
  EXPECT_TRUE(a.try_take(2 * kGrant));
  EXPECT_TRUE(b.try_take(kGrant));
  // b has room of its own, the server none: nothing is taken of either.
  EXPECT_FALSE(b.try_take(kGrant));
  EXPECT_EQ(b.held(), kGrant);
  EXPECT_EQ(server.held(), 3 * kGrant);
  a.give(kGrant);
  EXPECT_TRUE(b.try_take(kGrant));
  EXPECT_EQ(server.held(), 3 * kGrant);
}

// Bytes that came without a grant count, past the limits, and hold back every grant until
// enough has gone.
TEST(PrereadBudget, ChargesPastTheLimitsHoldBackGrants) {
  ServerBudget server(2 * kGrant);
  PrereadBudget a(server, 4 * kGrant);
  PrereadBudget b(server, 4 * kGrant);
  a.charge(3 * kGrant);
  EXPECT_EQ(server.held(), 3 * kGrant);
  EXPECT_FALSE(a.try_take(1));
  EXPECT_FALSE(b.try_take(1));
  a.give(2 * kGrant);
  EXPECT_TRUE(b.try_take(kGrant));
  EXPECT_FALSE(b.try_take(1));
}

// A connection that ends holding credit gives it back: the server's budget does not shrink
// by what ended connections held.
TEST(PrereadBudget, WhatAnEndedConnectionHeldGoesBackToTheServer) {
  ServerBudget server(4 * kGrant);
  {
    PrereadBudget connection(server, 4 * kGrant);
    ASSERT_TRUE(connection.try_take(3 * kGrant));
    connection.charge(kGrant / 2);
  }
  EXPECT_EQ(server.held(), 0u);
  PrereadBudget next(server, 4 * kGrant);
  EXPECT_TRUE(next.try_take(4 * kGrant));
}

// Connections on several threads take and give back at once: the server's limit holds at
// every moment, and all of it is there again at the end.
TEST(PrereadBudget, TheServersLimitHoldsAcrossThreads) {
  constexpr std::size_t kLimit = 8 * kGrant;
  ServerBudget server(kLimit);
  std::atomic<std::size_t> granted{0};
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      PrereadBudget connection(server, 4 * kGrant);
      for (int i = 0; i < 20000; ++i) {
        if (connection.try_take(kGrant)) {
          if (granted.fetch_add(kGrant) + kGrant > kLimit) over = true;
          granted.fetch_sub(kGrant);
          connection.give(kGrant);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(over);
  EXPECT_EQ(server.held(), 0u);
}

}  // namespace
}  // namespace velnor::http
