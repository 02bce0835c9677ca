#include "db/driver.h"

#include "common/log.h"

namespace velnor::db::detail {

void note_statement_time(std::string_view sql, std::chrono::steady_clock::time_point started) {
  constexpr auto kSlow = std::chrono::seconds(1);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (elapsed < kSlow) return;
  common::log::warn(
      "velnor_sql", "slow statement",
      {{"statement", sql},
       {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}});
}

}  // namespace velnor::db::detail
