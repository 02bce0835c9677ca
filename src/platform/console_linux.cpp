#include "platform/console.h"

#include <termios.h>
#include <unistd.h>

namespace velnor::platform {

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
