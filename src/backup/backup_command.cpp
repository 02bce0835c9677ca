/*
 * Loads the configuration, writes one backup with it and prints the path only after write_backup
 * has finished, so a failed backup prints none.
 */
#include <iostream>

#include "backup/commands.h"
#include "backup/writer.h"
#include "config/files.h"

namespace velnor::backup {

boost::asio::awaitable<void> backup_command(std::filesystem::path data_dir) {
  const config::Config config = config::load_config(data_dir);
  const std::filesystem::path written = co_await write_backup(data_dir, config);
  std::cout << written.string() << "\n" << std::flush;
}

}  // namespace velnor::backup
