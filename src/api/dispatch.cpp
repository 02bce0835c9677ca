#include "api/dispatch.h"

#include <array>

#include <nlohmann/json.hpp>

#include "api/api_error.h"
#include "api/console_files.h"
#include "api/origin.h"
#include "api/request_helpers.h"
#include "api/routes.h"

namespace velnor::api {

namespace asio = boost::asio;

namespace {

http::Response static_file(const StaticFile& file) {
  http::Response response;
  response.headers.insert("content-type", std::string(file.content_type));
  response.body = file.body;
  return response;
}

asio::awaitable<http::Response> healthz(AppState& state) {
  co_await state.pool.execute("SELECT 1");
  co_return json_response({{"status", "ok"}, {"version", kVersion}});
}

// The answer has only two possible texts, so each is printed once and served as it stands.
http::Response server_info_response(bool registration) {
  static const std::array<http::Response, 2> kAnswers = [] {
    const auto answer = [](bool open) {
      return json_response({{"initialized", true},
                            {"name", "岚序自建同步服务"},
                            {"official_api", kOfficialApi},
                            {"registration", open},
                            {"version", kVersion}});
    };
    return std::array<http::Response, 2>{answer(false), answer(true)};
  }();
  return kAnswers[registration ? 1 : 0];
}

asio::awaitable<http::Response> server_info(AppState& state) {
  bool registration = false;
  {
    auto config = co_await state.config.read();
    registration = config->registration;
  }
  co_return server_info_response(registration);
}

// Step 3: the public GET routes; nothing for any other path.
asio::awaitable<std::optional<http::Response>> public_get(AppState& state,
                                                          const RequestView& view) {
  if (const auto file = console_file(view.path)) co_return static_file(*file);
  if (view.path == "/healthz") co_return co_await healthz(state);
  if (view.path == "/api/v1/server") co_return co_await server_info(state);
  co_return std::nullopt;
}

// Step 4: refuses a request whose origin is not the configured public address.
asio::awaitable<void> check_origin(AppState& state, const RequestView& view) {
  std::string public_address;
  {
    auto config = co_await state.config.read();
    public_address = config->public_url;
  }
  while (!public_address.empty() && public_address.back() == '/') public_address.pop_back();
  if (!same_origin(view.headers, public_address, view.authority)) {
    throw ApiError(403, "请求来源不匹配当前页面地址");
  }
}

bool is_password_entry(const RequestView& view) {
  return view.method == "POST" &&
         (view.path == "/admin/api/login" || view.path == "/api/v1/auth/login" ||
          view.path == "/api/v1/auth/register");
}

bool is_admin_path(std::string_view path) { return path.starts_with("/admin/api/"); }

}  // namespace

asio::awaitable<http::Response> handle_request(std::shared_ptr<AppState> state,
                                               std::string client, http::Request& request,
                                               const AdminHandler& admin) {
  const RequestView view = make_request_view(request, std::move(client));
  if (view.method == "GET") {
    if (auto answer = co_await public_get(*state, view)) co_return std::move(*answer);
  } else if (view.method != "HEAD") {
    co_await check_origin(*state, view);
    if (is_password_entry(view)) co_return co_await handle_password_entry(state, view, request);
  }
  const Caller caller = co_await authenticate(state, view);
  if (is_admin_path(view.path)) {
    co_return co_await handle_admin_path(state, caller, view, request, admin);
  }
  co_return co_await route_client(state, caller, view, request);
}

}  // namespace velnor::api
