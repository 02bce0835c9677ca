#include "setup/init_command.h"

#include <cstdlib>
#include <iostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "config/config.h"
#include "config/validate.h"
#include "platform/console.h"
#include "security/unicode.h"
#include "setup/initialize.h"

namespace velnor::setup {

namespace asio = boost::asio;

namespace {

std::string env_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !security::is_well_formed(value)) return {};
  return value;
}

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// The line without its trailing carriage returns and line feeds; nothing else is removed.
std::string password_of_line(std::string line) {
  if (!security::is_well_formed(line)) throw common::Error("stream did not contain valid UTF-8");
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// A failed read of standard input fails the command with the system's error, before anything
// is created.
std::string prompt_password() {
  std::cerr << "请输入管理员密码并回车（非交互安装可使用标准输入）：\n" << std::flush;
  platform::HiddenInput hidden;
  std::string line = platform::read_input_line();
  if (hidden.active()) std::cerr << '\n' << std::flush;  // the typed line end was not shown
  return password_of_line(std::move(line));
}

}  // namespace

asio::awaitable<void> init_command(std::filesystem::path data_dir, InitOptions options) {
  if (config_exists(data_dir)) throw common::Error("已经配置，不覆盖已有实例");
  config::Config config;
  config.listen = options.listen;
  config.public_url = options.public_url;
  config.database = options.database;
  config.database_url = env_text(options.database_url_env);
  config::validate_config(config);

  std::string password = prompt_password();
  nlohmann::json admin = {{"name", options.admin}, {"password", std::move(password)}};
  co_await initialize_instance(data_dir, config, std::move(admin));
  std::cout << "初始化完成：" << without_trailing_slashes(config.public_url) << "/admin\n"
            << std::flush;
}

}  // namespace velnor::setup
