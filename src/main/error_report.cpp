/*
 * Formats an exception's message chain, using the first message as the headline and the rest as
 * causes.
 */
#include "main/error_report.h"

#include "common/error.h"

#include <fmt/format.h>

namespace velnor::main {

namespace {

// `text` with every line after the first indented by `indent` spaces.
std::string hanging(const std::string& text, std::size_t indent) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}

}  // namespace

std::string error_report(std::exception_ptr error) {
  // Must yield at least one message, as front() is undefined on an empty vector.
  const std::vector<std::string> chain = common::error_chain(error);
  std::string out = "Error: " + chain.front() + "\n";
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  if (chain.size() == 2) return out + "    " + hanging(chain[1], 4) + "\n";
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // The number takes five columns and ": " two, hence the indent of 7.
    out += fmt::format("{:>5}: {}\n", i - 1, hanging(chain[i], 7));
  }
  return out;
}

}  // namespace velnor::main
