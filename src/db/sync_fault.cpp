#include "db/sync_fault.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "common/log.h"

namespace velnor::db::detail {

void SyncFault::raise(std::string_view message, std::string_view file, int code, int sys_errno) {
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  // A VFS above the system's (a test's) may fail a sync without a system call: SQLite's text.
  const std::string error =
      sys_errno != 0 ? std::generic_category().message(sys_errno) : sqlite3_errstr(code);
  common::log::error("velnor_sql", message,
                     {{"file", file}, {"error", error}, {"code", std::int64_t{code}}});
  if (handler_) handler_();
}

}  // namespace velnor::db::detail
