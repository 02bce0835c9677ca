// The run command: the serving process's body, and the console's shutdown signal.
//
// `run_server` is awaited as the root task of the runtime, after logging is set up; it writes
// nothing to standard output or error, its only message being the "service started" event.
// Its shutdown signal is an awaitable that completes once when the server is to stop (started,
// and so registered, at its first wait).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <vector>

namespace velnor::main {

// Serves the instance in the absolute `data_dir` until `shutdown` completes, then drains the
// connections (plain HTTP without a limit, TLS for at most 20 seconds), waits for a running
// backup and closes the database. Fails with the error that ended it: config.json's, the
// status file's, "打开服务数据库失败" over the database's, the TLS files', the bind's.
// Connections run on `workers` (the runtime's worker executors).
boost::asio::awaitable<void> run_server(std::filesystem::path data_dir,
                                        boost::asio::awaitable<void> shutdown,
                                        std::vector<boost::asio::any_io_executor> workers);

// Completes at the first SIGINT after the wait has begun (SIGINT is taken from then on, so an
// interrupt before the server waits is remembered); at once when SIGINT cannot be taken. After
// that first interrupt SIGINT has its default action again: a second one ends the process.
boost::asio::awaitable<void> wait_ctrl_c();

}  // namespace velnor::main
