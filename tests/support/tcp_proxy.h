// A loopback TCP proxy in front of a server, counting the connections it takes: how many
// times a client connected to the server behind it. It can hold connections instead (take
// them and never answer, as a server that hangs), and later pass the held ones on. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace velnor::test {

class TcpProxy {
 public:
  // To `port` of 127.0.0.1, on a free port of 127.0.0.1.
  explicit TcpProxy(unsigned short port);
  ~TcpProxy();  // closes every connection
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  unsigned short port() const { return port_; }
  // Connections taken from now on are held: nothing reaches the server, nothing comes back.
  void hold();
  // Passes on the held connections and every later one.
  void pass();

  std::size_t taken() const { return taken_.load(); }
  // Connections taken and not closed yet (by the client, the server or this).
  std::size_t open() const { return open_.load(); }

 private:
  struct Pair {
    int client = -1;
    int server = -1;  // -1 while held
  };

  void loop();
  void close_pair(Pair& p);
  // Connects `p` to the server; false (and `p` closed) when that fails.
  bool connect_server(Pair& p);

  unsigned short target_;
  unsigned short port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> holding_ = false;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::size_t> taken_ = 0;
  std::atomic<std::size_t> open_ = 0;
  std::vector<Pair> pairs_;  // the loop's thread only
  std::thread thread_;
};

}  // namespace velnor::test
