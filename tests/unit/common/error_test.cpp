/*
 * Checks how context is wrapped around exceptions and read back as a list of messages.
 * with_context and rethrow_with_context add an outer step with the caught exception nested inside;
 * error_chain then walks from the outermost step to the root cause, given either an exception or
 * an exception_ptr.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velnor::common {
namespace {

using Chain = std::vector<std::string>;

TEST(ErrorTest, ChainReadsFromOutermostStepToRootCause) {
  try {
    with_context("打开服务数据库失败", [] {
      with_context("migration failed", [] { throw Error("disk full"); });
    });
    // Without this a with_context that swallowed the error would pass unnoticed.
    FAIL() << "nothing thrown";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "打开服务数据库失败");
    EXPECT_EQ(error_chain(e), (Chain{"打开服务数据库失败", "migration failed", "disk full"}));
  }
}

TEST(ErrorTest, RethrowWithContextKeepsTheHandledExceptionAsCause) {
  try {
    try {
      throw std::runtime_error("bad port");
    } catch (...) {
      // Has to be called inside a handler, since the cause is the exception being handled at that
      // moment.
      rethrow_with_context("invalid listen address");
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(error_chain(e), (Chain{"invalid listen address", "bad port"}));
  }
}

TEST(ErrorTest, NonStandardCauseReadsUnknownError) {
  try {
    with_context("step", [] { throw 42; });
  } catch (const std::exception& e) {
    EXPECT_EQ(error_chain(e), (Chain{"step", "unknown error"}));
  }
}

TEST(ErrorTest, ExceptionPointerForm) {
  struct Case {
    std::exception_ptr ep;
    Chain expected;
  };
  const Case cases[] = {
      {std::make_exception_ptr(Error("alone")), {"alone"}},
      {std::make_exception_ptr(7), {"unknown error"}},
      {[] {
         try {
           with_context("outer", [] { throw Error("inner"); });
         } catch (...) {
           // The exception_ptr keeps the nested exception alive after the handler ends.
           return std::current_exception();
         }
         return std::exception_ptr();
       }(),
       {"outer", "inner"}},
  };
  for (const auto& c : cases) EXPECT_EQ(error_chain(c.ep), c.expected);
}

TEST(ErrorTest, WithContextPassesTheResultThrough) {
  EXPECT_EQ(with_context("unused", [] { return 5; }), 5);
  int value = 1;
  // The lambda's explicit int& return type matters: the address check below fails if the result is
  // copied on the way.
  int& ref = with_context("unused", [&]() -> int& { return value; });
  EXPECT_EQ(&ref, &value);
}

}  // namespace
}  // namespace velnor::common
