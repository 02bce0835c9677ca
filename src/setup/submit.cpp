/*
 * Checks one setup submission and runs the first initialisation with it. A request passes the body
 * reader, the origin and host tests and the token test before it waits for the submission lock;
 * the test for an existing configuration happens under that lock. A failed initialisation is
 * logged and answered without notifying done, so the server goes on serving and the form can be
 * sent again.
 */
#include "setup/submit.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "api/request_helpers.h"
#include "common/error.h"
#include "common/log.h"
#include "config/validate.h"
#include "setup/initialize.h"

namespace velnor::setup {

namespace asio = boost::asio;
namespace log = common::log;

namespace {

constexpr std::string_view kLogTarget = "velnor_sync_server::setup";

bool is_visible(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

http::Response error_answer(std::uint16_t status, std::string_view message) {
  return api::json_response({{"error", message}}, status);
}

// A browser always sends a visible Origin; one that is present, readable and not ours is a page
// of another site.
bool origin_allowed(const http::Headers& headers) {
  const auto origin = headers.get("origin");
  if (!origin || !is_visible(*origin)) return true;
  return *origin == kSetupOrigin;
}

// Unlike Origin, Host must be present, and it is compared byte for byte, so "localhost:8788" is
// refused.
bool host_allowed(const http::Headers& headers) {
  const auto host = headers.get("host");
  return host && is_visible(*host) && *host == kSetupHost;
}

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

asio::awaitable<void> initialize_from(const SetupState& state, const Input& input) {
  config::validate_config(input.config);
  nlohmann::json admin = {{"name", input.name}, {"password", input.password}};
  co_await initialize_instance(state.data_dir, input.config, std::move(admin));
}

// The error's own message, without its causes.
std::string display_text(std::exception_ptr failure) {
  // The test covers an empty chain, on which front() would be undefined.
  const auto chain = common::error_chain(failure);
  return chain.empty() ? std::string() : chain.front();
}

}  // namespace

bool token_matches(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so unequal lengths must be settled first
  // or it could read past the end of a shorter b.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

asio::awaitable<http::Response> handle_setup_submit(SetupState state,
                                                    const http::Headers& headers, Input input) {
  if (!origin_allowed(headers) || !host_allowed(headers)) {
    co_return error_answer(403, "请从本机配置入口操作");
  }
  if (!token_matches(input.token, state.token)) co_return error_answer(401, "初始化口令不正确");

  // The guard lives until the coroutine ends. A second submission that waited here then finds the
  // config.json written by the first and gets 409 instead of starting another initialisation.
  const common::Mutex::Guard guard = co_await state.submit_lock->lock();
  if (config_exists(state.data_dir)) co_return error_answer(409, "已经初始化");

  std::exception_ptr failure;
  try {
    co_await initialize_from(state, input);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log::error(kLogTarget, "setup failed", {{"error", display_text(failure)}});
    co_return error_answer(400, "初始化失败，请检查数据库连接、管理员信息及服务日志");
  }

  nlohmann::json answer = {{"ok", true}, {"url", without_trailing_slashes(input.config.public_url)}};
  state.done->notify();
  co_return api::json_response(answer);
}

asio::awaitable<http::Response> call_setup_submit(SetupState state, http::Request& request) {
  auto body = co_await read_setup_body(request);
  // A rejection is already a complete answer and goes back unchanged.
  if (auto* rejected = std::get_if<http::Response>(&body)) co_return std::move(*rejected);
  co_return co_await handle_setup_submit(std::move(state), request.headers(),
                                         std::get<Input>(std::move(body)));
}

}  // namespace velnor::setup
