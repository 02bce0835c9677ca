// The report of a failed command on standard error.
//
//   Error: <message>
//
//   Caused by:
//       <the one cause>                     (or, for two or more:)
//       0: <cause>
//       1: <cause>
//
// Further lines of a multi-line cause are indented to its first line's column. Pure function.
#pragma once

#include <exception>
#include <string>

namespace velnor::main {

// The report of `error` and its nested causes, ending with a line feed.
std::string error_report(std::exception_ptr error);

}  // namespace velnor::main
