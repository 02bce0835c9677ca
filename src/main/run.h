// The run command: the serving process's body, and the console's shutdown signal.
//
// `run_server` is awaited as the root task of the runtime, after logging is set up; it writes
// nothing to standard output or error, its only message being the "service started" event.
// Its shutdown signal (common/shutdown.h) fires once when the server is to stop; it is waited on
// during the setup wizard and again while serving, and registers its source at the first wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <vector>

#include "common/shutdown.h"

namespace velnor::main {

// Completes or discards an interrupted first initialisation, then serves the instance in the
// absolute `data_dir` (configured by config.json, or first by the setup wizard, which ends
// `run_server` with success when `shutdown` fires before a submission) until `shutdown` fires,
// then drains the connections (plain HTTP without a limit, TLS for at most 20 seconds), waits
// for a running backup and closes the database. Fails with the error that ended it: the
// resumption's, config.json's, the wizard's, the status file's, "打开服务数据库失败" over the
// database's, the TLS files', the bind's. Connections run on `workers` (the runtime's worker
// executors).
boost::asio::awaitable<void> run_server(std::filesystem::path data_dir,
                                        common::ShutdownSignal shutdown,
                                        std::vector<boost::asio::any_io_executor> workers);

// The console's shutdown signal: fires at the first SIGINT after its first wait (SIGINT is
// taken from then on, so an interrupt while the signal is not awaited is remembered); at once
// when SIGINT cannot be taken. After that first interrupt SIGINT has its default action again:
// a second one ends the process.
common::ShutdownSignal wait_ctrl_c();

}  // namespace velnor::main
