/*
 * Puts the word into the message and throws, so control never returns to the caller.
 */
#include "main/unavailable.h"

#include "common/error.h"

#include <string>

namespace velnor::main {

void throw_unavailable(std::string_view word) {
  throw common::Error("the command " + std::string(word) + " is not available in this build");
}

}  // namespace velnor::main
