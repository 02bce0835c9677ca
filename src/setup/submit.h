// The setup form's submission: POST /setup on the setup server.
//
// `handle_setup_submit` accepts a submission only from the setup page itself (an Origin, when
// the browser sends one, and the Host must name 127.0.0.1:8788 exactly), only with the setup
// token, and only one at a time (`submit_lock`, held until the answer is built). It refuses a
// configured instance (409), runs initialize_instance, and on success signals `done` and answers
// {"ok":true,"url":<public_url without trailing "/">}. The cause of a failed initialisation goes
// only to the log (ERROR "setup failed", target velnor_sync_server::setup); the answer is one
// fixed 400. Every answer is JSON; the handler never throws.
//
// SetupState copies share the lock and the notification; any number of requests may run the
// handler at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "common/notification.h"
#include "http/headers.h"
#include "http/request.h"
#include "http/response.h"
#include "setup/input.h"

namespace velnor::setup {

// The setup server's own address; the only origin and host a submission may name.
inline constexpr std::string_view kSetupHost = "127.0.0.1:8788";
inline constexpr std::string_view kSetupOrigin = "http://127.0.0.1:8788";

struct SetupState {
  std::filesystem::path data_dir;
  std::string token;
  std::shared_ptr<common::Mutex> submit_lock;
  std::shared_ptr<common::Notification> done;
};

// True when `a` and `b` are the same bytes. Texts of different lengths differ without any byte
// being compared; equal lengths take the same time wherever they differ.
bool token_matches(std::string_view a, std::string_view b);

boost::asio::awaitable<http::Response> handle_setup_submit(SetupState state,
                                                           const http::Headers& headers,
                                                           Input input);

// The route: reads the body as Input (answering its rejection instead when that fails), then
// handle_setup_submit.
boost::asio::awaitable<http::Response> call_setup_submit(SetupState state,
                                                         http::Request& request);

}  // namespace velnor::setup
