// The init command: initialises a fresh instance from the command line, the administrator's
// password read from standard input (never from an argument).
//
// Runs alone in its process; writes the prompt to standard error and the result line to
// standard output, and no log lines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

namespace velnor::setup {

// The options of `init`, as the command line gives them.
struct InitOptions {
  std::string database;          // --database, "sqlite"
  std::string database_url_env;  // --database-url-env: the variable holding database_url
  std::string listen;            // --listen
  std::string public_url;        // --public-url
  std::string admin;             // --admin: the administrator's name, as given
};

// Refuses an existing config.json ("已经配置，不覆盖已有实例") and an invalid configuration
// before asking; then prompts, reads the password line, runs initialize_instance and prints
// "初始化完成：<public_url without trailing "/">/admin".
boost::asio::awaitable<void> init_command(std::filesystem::path data_dir, InitOptions options);

}  // namespace velnor::setup
