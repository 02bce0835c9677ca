#include "api/audit.h"

#include <gtest/gtest.h>

#include "api/api_error.h"
#include "common/runtime.h"

namespace velnor::api {
namespace {

TEST(WriteAuditEvent, FailureIsTheFixed500) {
  common::Runtime runtime(2);
  // A pool that is not open fails every call, as a broken database would.
  auto state = AppState::create(db::DbPool(), config::Config(), "/nowhere");
  try {
    runtime.block_on(write_audit_event(*state, "", "", std::string(audit::kLogin), "", 401, 0, 0,
                                       std::string(audit::kLoginFailedDetail)));
    FAIL() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.message(), "服务内部错误，请查看服务日志");
    EXPECT_EQ(e.generation(), std::nullopt);
  }
}

}  // namespace
}  // namespace velnor::api
