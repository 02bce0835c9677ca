/*
 * Flattens nested exceptions into messages by rethrowing each cause and recursing on it; a cause
 * not derived from std::exception ends the chain as "unknown error".
 */
#include "common/error.h"

namespace velnor::common {

namespace {

void collect(const std::exception& e, std::vector<std::string>& out) {
  out.emplace_back(e.what());
  // rethrow_if_nested returns normally when e carries no cause, which ends the recursion.
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    collect(cause, out);
  } catch (...) {
    out.emplace_back("unknown error");
  }
}

}  // namespace

std::vector<std::string> error_chain(const std::exception& e) {
  std::vector<std::string> out;
  collect(e, out);
  return out;
}

std::vector<std::string> error_chain(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return error_chain(e);
  } catch (...) {
    return {"unknown error"};
  }
}

}  // namespace velnor::common
