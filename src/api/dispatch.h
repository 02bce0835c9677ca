// handle_request: the one dispatcher behind the router.
//
// In order, the first step that answers ends the request:
//   1. the request view (api/request_view.h);
//   2. HEAD goes straight to authentication (step 6);
//   3. GET: the public routes (console files, "/healthz", "/api/v1/server"); other GET paths
//      go to step 6;
//   4. any other method: the origin check against the configured public address (403);
//   5. POST of the login and registration paths: handle_password_entry (api/login.h);
//   6. authenticate (api/auth.h);
//   7. paths under "/admin/api/": the administrator gate, then the administration routes;
//   8. the client routes (api/client_routes.h), else 404 "接口不存在".
// Steps 3 and 5 are route tables in dispatch.cpp. Thread-safe: one call per request, many at
// once; the request belongs to the calling coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "api/app_state.h"
#include "api/context.h"
#include "common/version.h"
#include "http/request.h"
#include "http/response.h"

namespace velnor::api {

inline constexpr std::string_view kVersion = common::kVersion;
// The official hosted service's API, named in "/api/v1/server".
inline constexpr std::string_view kOfficialApi = "https://sync.velnor.example/api/v1";

// Answers `request` from the client address text `client`; throws ApiError for every
// client-facing failure and lets unexpected failures through (the catch-all handler renders
// both). `admin` serves the administration routes; without one they answer 404
// "管理接口不存在". `state` and `admin` must outlive the call (the dispatcher's own).
boost::asio::awaitable<http::Response> handle_request(const std::shared_ptr<AppState>& state,
                                                      std::string client,
                                                      http::Request& request,
                                                      const AdminHandler& admin);

}  // namespace velnor::api
