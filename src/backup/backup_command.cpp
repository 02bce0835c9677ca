#include <iostream>

#include "backup/commands.h"
#include "backup/writer.h"
#include "config/files.h"
#include "db/schema.h"

namespace velnor::backup {

boost::asio::awaitable<void> backup_command(std::filesystem::path data_dir) {
  const config::Config config = config::load_config(data_dir);
  db::DbPool pool = co_await db::open_database(data_dir, config);
  const std::filesystem::path written = co_await write_backup_file(pool, data_dir, config);
  std::cout << written.string() << "\n" << std::flush;
  co_await pool.close();
}

}  // namespace velnor::backup
