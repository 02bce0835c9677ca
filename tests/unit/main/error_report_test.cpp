/*
 * Checks the text that error_report makes from an exception and the causes nested in it. Most
 * cases list messages from outermost to innermost; chain has throw_chain build the matching nested
 * exception and hands it over as an exception_ptr.
 */
#include "main/error_report.h"

#include "common/error.h"

#include <gtest/gtest.h>

#include <system_error>

namespace velnor::main {
namespace {

using common::Error;

// Throws messages[i] with messages[i + 1 ...] nested below it.
[[noreturn]] void throw_chain(const std::vector<std::string>& messages, std::size_t i) {
  // The innermost error is thrown first and wrapped on the way out: for outer, middle, inner, the
  // last is thrown at i = 2. The list must not be empty, or this end condition is never met.
  if (i + 1 == messages.size()) throw Error(messages[i]);
  try {
    throw_chain(messages, i + 1);
  } catch (...) {
    common::rethrow_with_context(messages[i]);
  }
}

std::exception_ptr chain(const std::vector<std::string>& messages) {
  try {
    throw_chain(messages, 0);
  } catch (...) {
    return std::current_exception();
  }
}

TEST(ErrorReport, LaysOutCauses) {
  // A single cause gets no number; several count from 0. Continuation lines align with the text
  // after the number.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"cannot make an empty path absolute"}, "Error: cannot make an empty path absolute\n"},
      {{"打开服务数据库失败", "connection refused"},
       "Error: 打开服务数据库失败\n\nCaused by:\n    connection refused\n"},
      {{"outer", "middle", "inner"},
       "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n"},
      {{"outer", "two\nlines"}, "Error: outer\n\nCaused by:\n    two\n    lines\n"},
      {{"outer", "a", "b\nc"}, "Error: outer\n\nCaused by:\n    0: a\n    1: b\n       c\n"},
  };
  for (const auto& [messages, report] : cases) {
    EXPECT_EQ(error_report(chain(messages)), report);
  }
}

TEST(ErrorReport, NumbersTenAndMoreCausesInAFiveCharacterField) {
  std::vector<std::string> messages{"top"};
  // Eleven causes, c0 to c10, reach the first two-digit number, which takes one leading space
  // fewer than 9.
  for (int i = 0; i < 11; ++i) messages.push_back("c" + std::to_string(i));
  const std::string report = error_report(chain(messages));
  EXPECT_NE(report.find("\n    9: c9\n   10: c10\n"), std::string::npos) << report;
}

TEST(ErrorReport, ReportsASystemError) {
  const auto ep = std::make_exception_ptr(
      std::system_error(std::make_error_code(std::errc::no_such_file_or_directory)));
  EXPECT_EQ(error_report(ep), "Error: No such file or directory\n");
}

}  // namespace
}  // namespace velnor::main
