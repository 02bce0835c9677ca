// The setup wizard: a small HTTP server on 127.0.0.1:8788 that an unconfigured instance runs
// until its first initialisation has been submitted.
//
// It serves the setup page ("/"), its script ("/setup.js") and the console stylesheet
// ("/app.css") to any local client (HEAD as GET without a body), and the submission on POST
// "/setup" (setup/submit.h); any other path is 404 and another method on a known path 405, both
// with an empty body. It adds no headers, time limit or request log of its own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string_view>

#include "config/config.h"
#include "http/server.h"
#include "setup/submit.h"

namespace velnor::setup {

inline constexpr std::string_view kSetupTokenFileName = "setup-token.txt";

// The handler of the setup server's four routes, over `state`.
http::Handler setup_router(SetupState state);

// Prepares the private data directory, writes a new token to setup-token.txt, binds
// 127.0.0.1:8788 (its failure is the error; no other port is tried), logs where to go, and
// serves until a submission has initialised the instance; then drains every connection,
// deletes the token file (a failure is ignored) and returns load_config's result.
//
// Cancelling the awaiting coroutine abandons the wizard: the listener closes at once, open
// connections are cut, and the token file stays. The wizard has then stopped when the
// cancellation completes.
boost::asio::awaitable<config::Config> setup_wizard(std::filesystem::path data_dir);

}  // namespace velnor::setup
