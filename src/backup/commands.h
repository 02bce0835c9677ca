// The `backup` and `restore` commands of the server program.
//
// Both run on the program's runtime without logging and print their one result line on
// standard output; a failure is thrown to the program entry, which prints the error chain.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

namespace velnor::backup {

// Writes one backup of the instance in `data_dir` (its config.json, its database) and prints
// the new file's full path.
boost::asio::awaitable<void> backup_command(std::filesystem::path data_dir);

struct RestoreOptions {
  std::filesystem::path file;  // as typed; a relative path is taken against the working directory
  std::string database = "sqlite";
  std::string database_url_env = "VELNOR_DATABASE_URL";
};

// Loads the backup `options.file` into a new instance: `data_dir` without config.json and a
// database without accounts, in one transaction; writes config.json only after the commit,
// then prints "恢复完成：{counts}。…".
boost::asio::awaitable<void> restore_command(std::filesystem::path data_dir, RestoreOptions options);

}  // namespace velnor::backup
