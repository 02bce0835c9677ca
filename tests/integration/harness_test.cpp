// The server fixture of the integration tests: a test's server is the one it talks to, and a
// server that is gone before the test ends fails the test.
#include "support/child.h"
#include "support/files.h"
#include "support/net.h"
#include "support/server_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace velnor::test {
namespace {

using ::testing::HasSubstr;

// Another test's plain server that got to this TLS test's port first: a start that took its
// listener for this test's own would send every request of the test to the other server.
TEST(ServerProcessStart, FailsWithTheServersErrorWhenAnotherServerHasItsPort) {
  ServerProcess server;
  const auto [cert, key] = make_tls_pair(server.dir());
  server.config["tls_cert"] = cert.string();
  server.config["tls_key"] = key.string();
  ServerProcess foreign;
  foreign.config["listen"] = server.address();
  foreign.start();
  ASSERT_TRUE(eventually([&] { return listens(foreign.pid(), server.port()); })) << foreign.err();

  try {
    server.start_ready();
    ADD_FAILURE() << "start_ready() returned: the test would talk to the other server";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("the server ended (exit status 1) before it listened: "
                                    "Error: Address already in use\n"));
  }
}

TEST(ServerProcessEnd, AServerGoneBeforeTheTestEndsFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        ServerProcess server;
        server.start_ready();
        ::kill(server.pid(), SIGKILL);  // from outside: the test neither stops it nor sees it end
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(server.pid()), &info, WEXITED | WNOWAIT);
      },
      "the server ended during the test (exit status 137)");
}

}  // namespace
}  // namespace velnor::test
