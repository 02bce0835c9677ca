#include "net.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

namespace velnor::test {

namespace {

sockaddr_in loopback(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

namespace {

// The port when `port` can be bound on loopback now (0: any port the kernel picks), else 0.
unsigned short bindable(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = loopback(port);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return ok ? ntohs(addr.sin_port) : 0;
}

}  // namespace

unsigned short free_port() {
  // Below the kernel's ephemeral range (32768 and up by default), so no outgoing connection
  // takes the port between this check and the server's bind; and in a block of its own per
  // process, so two tests running side by side do not pick the same one. A process that has
  // used up its block (ports linger after their servers) takes whatever the kernel picks.
  constexpr unsigned kFirst = 20000, kBlocks = 600, kBlockSize = 20;
  const unsigned block = kFirst + static_cast<unsigned>(::getpid()) % kBlocks * kBlockSize;
  thread_local unsigned next = std::random_device{}();
  for (unsigned attempt = 0; attempt < kBlockSize; ++attempt) {
    if (const auto port = bindable(static_cast<unsigned short>(block + next++ % kBlockSize))) {
      return port;
    }
  }
  if (const auto port = bindable(0)) return port;
  throw std::runtime_error("no free port");
}

bool accepts(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool wait_refused(unsigned short port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    if (!accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace velnor::test
