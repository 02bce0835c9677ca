// Loopback ports for tests.
#pragma once

namespace velnor::test {

// A loopback TCP port that was free a moment ago.
unsigned short free_port();

// True when something accepts connections on 127.0.0.1:`port` now.
bool accepts(unsigned short port);

// Waits (up to a minute) until nothing accepts connections on 127.0.0.1:`port` any more;
// false when something still does.
bool wait_refused(unsigned short port);

}  // namespace velnor::test
