/*
 * Checks that the program data folder follows the ProgramData variable and is /var/lib when that
 * is unset.
 */
#include "platform/data_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace velnor::platform {
namespace {

// Sets or unsets ProgramData for one test and puts the old value back.
class ProgramDataVariable {
 public:
  explicit ProgramDataVariable(const char* value) {
    // Copied into a string, since the pointer from getenv may no longer be valid after setenv or
    // unsetenv.
    if (const char* old = std::getenv("ProgramData")) old_ = old;
    if (value != nullptr) {
      ::setenv("ProgramData", value, 1);
    } else {
      ::unsetenv("ProgramData");
    }
  }
  ~ProgramDataVariable() {
    if (old_) {
      ::setenv("ProgramData", old_->c_str(), 1);
    } else {
      ::unsetenv("ProgramData");
    }
  }

 private:
  // Empty when the variable was unset, which the destructor must tell apart from a variable set to
  // "".
  std::optional<std::string> old_;
};

TEST(ProgramDataDir, FollowsTheEnvironment) {
  // A variable set to "" is not treated as unset: it gives an empty path, not /var/lib.
  const struct {
    const char* variable;
    std::filesystem::path expected;
  } cases[] = {
      {nullptr, "/var/lib"},
      {"/srv/data", "/srv/data"},
      {"", ""},
  };
  for (const auto& c : cases) {
    ProgramDataVariable scoped(c.variable);
    EXPECT_EQ(program_data_dir(), c.expected) << (c.variable ? c.variable : "(unset)");
  }
}

}  // namespace
}  // namespace velnor::platform
