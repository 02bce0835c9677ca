// A network of the test's own: the fixed setup address 127.0.0.1:8788 is then free whatever
// else runs on this machine.
#pragma once

namespace velnor::test {

// Moves this process (and the children it starts afterwards) into a new network namespace with
// its loopback interface up. False when that is not allowed (not root); the caller then shares
// the machine's loopback and must wait for the port to be free.
bool enter_private_network();

// Waits (bounded) until nothing listens on 127.0.0.1:`port`; false when it stays taken.
bool wait_port_free(unsigned short port);

}  // namespace velnor::test
