/*
 * Reads both switches from the environment at each call and treats an empty URL the same as an
 * unset one.
 */
#include "pg.h"

#include <cstdlib>
#include <string_view>

namespace velnor::test {

std::optional<std::string> pg_test_url() {
  const char* url = std::getenv("VELNOR_TEST_PG_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace velnor::test
