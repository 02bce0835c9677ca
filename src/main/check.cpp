/*
 * Runs the startup steps in order, configuration, database, then one trivial query, and closes the
 * pool before reporting the outcome.
 */
#include "main/check.h"

#include "config/files.h"
#include "db/schema.h"

#include <exception>
#include <iostream>

namespace velnor::main {

boost::asio::awaitable<void> check_command(std::filesystem::path data_dir) {
  const config::Config config = config::load_config(data_dir);
  db::DbPool pool = co_await db::open_database(data_dir, config);
  // co_await is not allowed inside a catch handler, so the exception is kept here until close()
  // has been awaited.
  std::exception_ptr failure;
  try {
    co_await pool.execute("SELECT 1");
  } catch (...) {
    failure = std::current_exception();
  }
  co_await pool.close();  // on failure too: no statement may outlive the runtime
  if (failure) std::rethrow_exception(failure);
  std::cout << "配置与 " << config.database << " 数据库正常\n" << std::flush;
}

}  // namespace velnor::main
