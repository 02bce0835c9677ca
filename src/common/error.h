// Error: the one exception type for failures that carry a human-readable message.
//
// Context is added with `std::throw_with_nested`, so a failure reads as a chain from the
// outermost step ("打开服务数据库失败") down to its cause. `error_chain` flattens that chain.
// All functions here are thread-safe.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velnor::common {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws Error(message) with the exception being handled as its cause.
// Must be called from inside a catch block.
[[noreturn]] inline void rethrow_with_context(std::string message) {
  std::throw_with_nested(Error(std::move(message)));
}

// Runs `fn`; any exception it throws becomes the cause of Error(message).
template <class F>
decltype(auto) with_context(const std::string& message, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    rethrow_with_context(message);
  }
}

// The messages of `e` and of every nested cause, outermost first.
std::vector<std::string> error_chain(const std::exception& e);

// The messages of the exception in `ep`, outermost first; a non-std exception reads "unknown error".
std::vector<std::string> error_chain(std::exception_ptr ep);

}  // namespace velnor::common
