// The console of a command-line command: reading a secret typed at it.
//
// Thread-compatible: one HiddenInput at a time per process, and one reader of standard input.
#pragma once

#include <string>

namespace velnor::platform {

// The bytes of standard input up to and including the first line feed, or up to its end; empty
// at the end of input. Nothing after the line feed is taken from standard input. A failed read
// is a std::system_error with the system's code (EISDIR when standard input is a folder).
std::string read_input_line();

// While alive, what is typed at the terminal of standard input is not echoed; nothing changes
// when standard input is not a terminal (a pipe or a file). The echo comes back on destruction.
class HiddenInput {
 public:
  HiddenInput();
  ~HiddenInput();
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

  // True when the echo was turned off (the typed line end was not shown either).
  bool active() const { return active_; }

 private:
  bool active_ = false;
  unsigned long saved_flags_ = 0;
};

}  // namespace velnor::platform
