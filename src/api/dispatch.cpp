/*
 * Turns a request into a view, tries the small route table its method selects, and passes what
 * that table leaves over to authentication, then to the administration handler or the client
 * routes. Handlers get a context of references into the coroutine frame of the dispatcher, which
 * therefore awaits them to the end. Refusals travel as exceptions, while the fixed answers point
 * at text that must live as long as the program.
 */
#include "api/dispatch.h"

#include <array>

#include <nlohmann/json.hpp>

#include "api/api_error.h"
#include "api/auth.h"
#include "api/client_routes.h"
#include "api/console_files.h"
#include "api/login.h"
#include "api/origin.h"
#include "api/request_helpers.h"
#include "security/text.h"

namespace velnor::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAdminPrefix = "/admin/api/";

// Fixed texts are answered from where they are, never copied per answer: a client that holds
// answers open (no HTTP/2 credit) holds no text of its own.
http::Response static_file(std::string_view body, std::string_view content_type) {
  http::Response response;
  response.headers.insert("content-type", std::string(content_type));
  response.parts.push_back(http::BodyPart::fixed(body));
  return response;
}

http::Response fixed_json(std::string_view body) {
  return static_file(body, "application/json");
}

// A coroutine with nothing to wait for, because the handler type of a route row returns an
// awaitable.
asio::awaitable<http::Response> console_page(RequestContext&) {
  co_return static_file(kConsolePage, "text/html; charset=utf-8");
}

asio::awaitable<http::Response> console_script(RequestContext&) {
  co_return static_file(kConsoleScript, "text/javascript; charset=utf-8");
}

asio::awaitable<http::Response> console_stylesheet(RequestContext&) {
  co_return static_file(kConsoleStylesheet, "text/css; charset=utf-8");
}

asio::awaitable<http::Response> healthz(RequestContext& ctx) {
  // Static because the answer refers to this text without copying it; a local string would be gone
  // before the answer was sent.
  static const std::string kAnswer = nlohmann::json{{"status", "ok"}, {"version", kVersion}}.dump();
  // A failing statement throws here, so the "ok" text goes out only after the database has
  // answered.
  co_await ctx.state->pool.execute("SELECT 1");
  co_return fixed_json(kAnswer);
}

// The answer has only two possible texts, so each is printed once and served as it stands.
http::Response server_info_response(bool registration) {
  static const std::array<std::string, 2> kAnswers = [] {
    const auto answer = [](bool open) {
      return nlohmann::json{{"initialized", true},
                            {"name", "岚序自建同步服务"},
                            {"official_api", kOfficialApi},
                            {"registration", open},
                            {"version", kVersion}}
          .dump();
    };
    return std::array<std::string, 2>{answer(false), answer(true)};
  }();
  // The index follows the order in the initialiser: closed registration is 0, open is 1.
  return fixed_json(kAnswers[registration ? 1 : 0]);
}

asio::awaitable<http::Response> server_info(RequestContext& ctx) {
  const bool registration = read_config_field(*ctx.state, &config::Config::registration);
  co_return server_info_response(registration);
}

// Step 3: GET only, no token, no origin check.
constexpr Route kPublicRoutes[] = {
    {"GET", "/", false, console_page},
    {"GET", "/admin", false, console_page},
    {"GET", "/admin/", false, console_page},
    {"GET", "/app.js", false, console_script},
    {"GET", "/app.css", false, console_stylesheet},
    {"GET", "/healthz", false, healthz},
    {"GET", "/api/v1/server", false, server_info},
};

// Step 5: after the origin check, before authentication.
constexpr Route kPasswordEntries[] = {
    {"POST", "/admin/api/login", false, handle_password_entry},
    {"POST", "/api/v1/auth/login", false, handle_password_entry},
    {"POST", "/api/v1/auth/register", false, handle_password_entry},
};

// Step 4: refuses a request whose origin is not the configured public address.
void check_origin(const AppState& state, const RequestView& view) {
  // Kept in a named string, since the view taken from it below must not outlive its characters.
  const std::string public_url = read_config_field(state, &config::Config::public_url);
  const std::string_view public_address = security::without_trailing_slashes(public_url);
  if (!same_origin(view.headers, public_address, view.authority)) {
    throw ApiError(403, "请求来源不匹配当前页面地址");
  }
}

// The caller of the public routes and the password entry points.
const Caller kNoCaller{};

}  // namespace

asio::awaitable<http::Response> handle_request(const std::shared_ptr<AppState>& state,
                                               std::string client, http::Request& request,
                                               const AdminHandler& admin) {
  const RequestView view = make_request_view(request, std::move(client));
  // HEAD matches no table here: HEAD "/healthz" needs a valid caller and then ends in the client
  // routes' 404.
  if (view.method != "HEAD") {
    // Runs before any lookup, so a foreign origin gets 403 even on an unknown path.
    if (view.method != "GET") check_origin(*state, view);
    // PUT and DELETE search the password table too, but its rows are all POST, so they go on to
    // authentication.
    const auto& table = view.method == "GET" ? std::span<const Route>(kPublicRoutes)
                                             : std::span<const Route>(kPasswordEntries);
    if (const auto match = find_route(table, view.method, view.path)) {
      RequestContext ctx{state, kNoCaller, view, request, match->rest};
      co_return co_await match->route.handler(ctx);
    }
  }
  const Caller caller = co_await authenticate(*state, view);
  RequestContext ctx{state, caller, view, request, {}};
  // POST "/admin/api/login" was answered above; a GET of that path arrives here and meets the
  // gate.
  if (view.path.starts_with(kAdminPrefix)) {
    check_admin_gate(caller, view);
    // Tested after the gate, so a caller it refuses doesn't learn whether a handler exists;
    // calling an empty std::function would throw std::bad_function_call.
    if (!admin) throw ApiError(404, "管理接口不存在");
    co_return co_await admin(ctx);
  }
  co_return co_await route_client(ctx);
}

}  // namespace velnor::api
