/*
 * Relays bytes between clients and one loopback server on a single thread built around poll. That
 * thread alone changes the list of pairs while it runs; other threads set atomic flags and write a
 * byte to a pipe to wake it. A connection is accepted, then either joined to the server at once or
 * kept without a server side until holding ends.
 */
#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace velnor::test {

namespace {

sockaddr_in loopback(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Reads what `from` has and writes all of it to `to`; false once either side is done.
bool forward(int from, int to) {
  char buffer[16384];
  const ssize_t n = ::read(from, buffer, sizeof buffer);
  if (n <= 0) return false;
  for (ssize_t sent = 0; sent < n;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test program.
    const ssize_t w = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += w;
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(unsigned short port)
    : target_(port), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr = loopback(0);
  socklen_t size = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { loop(); });
}

TcpProxy::~TcpProxy() {
  // The flag is set before the byte is written, or the loop could wake, see the old value and
  // sleep again.
  stopping_ = true;
  const char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  thread_.join();
  for (Pair& p : pairs_) close_pair(p);
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// Needs no wake-up: the loop reads the flag when it next accepts. Pairs already joined to the
// server keep flowing.
void TcpProxy::hold() { holding_ = true; }

void TcpProxy::pass() {
  holding_ = false;
  // Wakes the loop so that held clients are joined even when no socket has any event.
  const char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
}

void TcpProxy::close_pair(Pair& p) {
  // A closed pair stays in the list with client -1 until the loop erases it, so closing twice does
  // not lower `open_` twice.
  if (p.client < 0) return;
  ::close(p.client);
  if (p.server >= 0) ::close(p.server);
  p.client = p.server = -1;
  --open_;
}

bool TcpProxy::connect_server(Pair& p) {
  p.server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(target_);
  if (p.server >= 0 &&
      ::connect(p.server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return true;
  }
  close_pair(p);
  return false;
}

void TcpProxy::loop() {
  std::vector<pollfd> fds;
  while (!stopping_) {
    // Slot 0 is the pipe and slot 1 the listener; pair i has slots 2 + 2i and 3 + 2i, so pair 1
    // uses 4 and 5. The list must not shrink or grow before those results are read.
    fds.assign({{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}});
    for (const Pair& p : pairs_) {
      // A held client is only watched for its close.
      fds.push_back({p.client, static_cast<short>(p.server < 0 ? POLLRDHUP : POLLIN), 0});
      fds.push_back({p.server, POLLIN, 0});  // a negative fd is ignored
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      Pair& p = pairs_[i];
      const short client = fds[2 + 2 * i].revents;
      const short server = fds[3 + 2 * i].revents;
      // What a held client has sent stays unread in the kernel's buffer, and reaches the server
      // once the pair is joined.
      if (p.server < 0) {
        if (client != 0) close_pair(p);
        continue;
      }
      if ((client != 0 && !forward(p.client, p.server)) ||
          (server != 0 && p.client >= 0 && !forward(p.server, p.client))) {
        close_pair(p);
      }
    }
    std::erase_if(pairs_, [](const Pair& p) { return p.client < 0; });
    if (fds[0].revents != 0) {
      char bytes[64];
      (void)!::read(wake_[0], bytes, sizeof bytes);
    }
    if (!holding_) {
      for (Pair& p : pairs_) {
        if (p.server < 0) connect_server(p);
      }
      std::erase_if(pairs_, [](const Pair& p) { return p.client < 0; });
    }
    // Accepting comes last, so a new pair first gets its poll slots in the next round. It is
    // counted before connecting, because a failed connect lowers `open_` again while `taken_`
    // keeps it.
    if (fds[1].revents != 0) {
      Pair p;
      p.client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (p.client < 0) continue;
      ++taken_;
      ++open_;
      if (holding_ || connect_server(p)) pairs_.push_back(p);
    }
  }
}

}  // namespace velnor::test
