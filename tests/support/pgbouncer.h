// A PgBouncer of one test's own, in transaction mode with a single server session, in front of
// a test database on the PostgreSQL test server. Every transaction of every client through it
// runs on that one server session, one after another: what a busy transaction pooler does to
// a client at any moment, and what a named statement or a session setting does not survive.
//
// The program is Debian's pgbouncer (scripts/bootstrap installs it). Tests that need it are
// skipped without it on a developer's machine and fail in CI (CI=true), as pg.h's are.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "files.h"
#include "net.h"
#include "pg.h"
#include "test_db.h"

namespace velnor::test {

bool pgbouncer_installed();

class PgBouncer {
 public:
  // Starts the proxy in front of `db` (a PostgreSQL one, which must outlive it) on a free
  // loopback port, as the user postgres when run as root (pgbouncer refuses root), and waits
  // until it listens. Throws std::runtime_error with its output when it does not start.
  explicit PgBouncer(const TestDatabase& db);
  // Stops the proxy.
  ~PgBouncer();
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;

  // A URL through the proxy to the test database (its schema).
  std::string url() const;
  // The rows of `sql` run on a connection of its own through the proxy, so on the one server
  // session, every value as text.
  std::vector<std::vector<std::string>> query(const std::string& sql) const;
  // What the proxy has logged.
  std::string log() const { return child_ ? child_->err() : ""; }

 private:
  TempDir dir_;
  PortLease port_;
  std::string user_;
  std::optional<Child> child_;
};

}  // namespace velnor::test

// Ends the current test (or SetUp) when the test server or pgbouncer is missing: a skip, or a
// failure in CI.
#define VELNOR_REQUIRE_PGBOUNCER()                                                      \
  do {                                                                                  \
    VELNOR_REQUIRE_PG();                                                                \
    if (!::velnor::test::pgbouncer_installed()) {                                       \
      if (::velnor::test::in_ci()) GTEST_FAIL() << "pgbouncer is not installed";        \
      GTEST_SKIP() << "pgbouncer is not installed (scripts/bootstrap installs it)";     \
    }                                                                                   \
  } while (false)
