// Loopback ports for tests, and whether a process listens on one.
#pragma once

#include <sys/types.h>

namespace velnor::test {

// A loopback TCP port held for one test: every test process (these tests and the browser
// tests) leases its ports through a lock file per port in /tmp/velnor-test-ports, so no other
// test is handed the port while the lease lives, and nothing listened on it when it was
// leased; a port whose lock file this process can't open (another user's) is passed over.
// Ports come from below the kernel's ephemeral range (32768 and up by default), so no
// outgoing connection takes one either. Thread-compatible.
class PortLease {
 public:
  PortLease();
  ~PortLease();
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;

  unsigned short port() const { return port_; }

 private:
  int lock_ = -1;
  unsigned short port_ = 0;
};

// True when process `pid` itself holds a socket listening on TCP `port` (any local address).
bool listens(pid_t pid, unsigned short port);

// Waits (up to a minute) until nothing accepts connections on 127.0.0.1:`port` any more;
// false when something still does.
bool wait_refused(unsigned short port);

}  // namespace velnor::test
