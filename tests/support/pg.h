// The switch for tests that need the PostgreSQL test server.
//
// The server is named by VELNOR_TEST_PG_URL (scripts/test and scripts/lib/pg.sh set it).
// Without it such tests are skipped on a developer's machine and fail in CI (CI=true), so a
// CI run never passes without them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velnor::test {

// VELNOR_TEST_PG_URL, when set and not empty.
std::optional<std::string> pg_test_url();
// True when CI=true.
bool in_ci();

}  // namespace velnor::test

// Ends the current test (or SetUp) when there is no test server: a skip, or a failure in CI.
#define VELNOR_REQUIRE_PG()                                                     \
  do {                                                                          \
    if (!::velnor::test::pg_test_url()) {                                       \
      if (::velnor::test::in_ci()) GTEST_FAIL() << "VELNOR_TEST_PG_URL is not set"; \
      GTEST_SKIP() << "VELNOR_TEST_PG_URL is not set";                          \
    }                                                                           \
  } while (false)
