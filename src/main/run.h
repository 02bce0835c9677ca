// The run command: the serving process's body, and the console's shutdown signal.
//
// `run_server` is awaited as the root task of the runtime; its shutdown signal is an awaitable
// that completes once when the server is to stop (started, and so registered, at its first
// wait). Until the serving code is built into this program, run_server fails at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace velnor::main {

// Serves the instance in the absolute `data_dir` until `shutdown` completes; fails with the
// error that ended it.
boost::asio::awaitable<void> run_server(std::filesystem::path data_dir,
                                        boost::asio::awaitable<void> shutdown);

// Completes at the first console interrupt (SIGINT) after the wait has begun.
boost::asio::awaitable<void> wait_ctrl_c();

}  // namespace velnor::main
