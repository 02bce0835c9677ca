// A loopback TCP listener that takes connections and never answers: a database server that
// hangs, or a black hole in front of one. The kernel completes each handshake and the
// connection waits in the backlog; nothing is ever read or written. Closing the listener
// resets them, so a client still waiting fails at once. Thread-compatible.
#pragma once

namespace velnor::test {

class SilentListener {
 public:
  SilentListener();  // on a free port of 127.0.0.1
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  unsigned short port() const { return port_; }
  // Resets every connection made to it; idempotent.
  void close();

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

}  // namespace velnor::test
