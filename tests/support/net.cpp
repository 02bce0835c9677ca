#include "net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace velnor::test {

namespace fs = std::filesystem;

namespace {

// The leases' lock files; tests/e2e/support.js uses the same folder and range.
constexpr const char* kLeaseDir = "/tmp/velnor-test-ports";
constexpr unsigned kFirstPort = 20000, kEndPort = 32768;

sockaddr_in loopback(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// True when the server could bind `port` on loopback now (it binds with SO_REUSEADDR, so a
// port whose last connections linger in TIME_WAIT counts as free).
bool bindable(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in addr = loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// True when something accepts connections on 127.0.0.1:`port` now.
bool accepts(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The lock of `port`'s lease, or -1 when another test holds it or its file can't be opened.
// An existing file is opened without O_CREAT: where fs.protected_regular is set, O_CREAT on
// another user's file in the shared folder fails even for root. A file that went between the
// two opens, or one this user may not open, costs only its port.
int lock_port(unsigned short port) {
  const std::string path = std::string(kLeaseDir) + "/" + std::to_string(port);
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  ::close(fd);
  return -1;
}

// "socket:[inode]" of every socket listening on `port`, as `pid` sees its network.
std::set<std::string> listening_sockets(pid_t pid, unsigned short port) {
  constexpr const char* kListen = "0A";
  std::set<std::string> sockets;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != kListen || colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
        sockets.insert("socket:[" + inode + "]");
      }
    }
  }
  return sockets;
}

}  // namespace

PortLease::PortLease() {
  // Open to every user, as /tmp is: tests run as root and as a developer share the leases.
  if (fs::create_directories(kLeaseDir)) ::chmod(kLeaseDir, 01777);
  // From a random place in the range: leases taken one after another in many processes then
  // rarely try the same ports.
  constexpr unsigned kPorts = kEndPort - kFirstPort;
  const unsigned start = std::random_device{}() % kPorts;
  for (unsigned i = 0; i < kPorts; ++i) {
    const auto port = static_cast<unsigned short>(kFirstPort + (start + i) % kPorts);
    const int lock = lock_port(port);
    if (lock < 0) continue;
    if (bindable(port)) {
      lock_ = lock;
      port_ = port;
      return;
    }
    ::close(lock);
  }
  throw std::runtime_error("no free port");
}

PortLease::~PortLease() { ::close(lock_); }

bool listens(pid_t pid, unsigned short port) {
  const std::set<std::string> sockets = listening_sockets(pid, port);
  if (sockets.empty()) return false;
  // The process may open and close descriptors meanwhile, or end: such entries are skipped.
  std::error_code ec;
  for (fs::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && fd != end; fd.increment(ec)) {
    std::error_code unreadable;
    const fs::path target = fs::read_symlink(fd->path(), unreadable);
    if (!unreadable && sockets.contains(target.string())) return true;
  }
  return false;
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
