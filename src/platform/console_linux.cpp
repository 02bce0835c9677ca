#include "platform/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velnor::platform {

std::string read_input_line() {
  // One byte at a time: a line is short, and what follows it stays for whoever reads next.
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category());
    }
    if (n == 0) return line;
    line += c;
    if (c == '\n') return line;
  }
}

HiddenInput::HiddenInput() {
  termios mode{};
  if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &mode) != 0) return;
  saved_flags_ = mode.c_lflag;
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode) == 0;
}

HiddenInput::~HiddenInput() {
  if (!active_) return;
  termios mode{};
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) return;
  mode.c_lflag = static_cast<tcflag_t>(saved_flags_);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode);
}

}  // namespace velnor::platform
