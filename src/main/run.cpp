#include "main/run.h"

#include "main/unavailable.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace velnor::main {

namespace asio = boost::asio;

asio::awaitable<void> run_server(std::filesystem::path /*data_dir*/,
                                 asio::awaitable<void> /*shutdown*/) {
  throw_unavailable("run");
  co_return;
}

asio::awaitable<void> wait_ctrl_c() {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT);
  co_await signals.async_wait(asio::use_awaitable);
}

}  // namespace velnor::main
