// The check command: proves that the data directory holds a valid configuration and that its
// database opens, migrates and answers, then prints one confirmation line.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace velnor::main {

// Fails with the first step's error, unchanged; prints "配置与 <database> 数据库正常" on success.
boost::asio::awaitable<void> check_command(std::filesystem::path data_dir);

}  // namespace velnor::main
