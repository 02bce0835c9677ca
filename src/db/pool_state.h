// Internal: the shared state behind DbPool handles, connections and permits.
//
// Permits bound the open connections: a task holds one from the moment it is granted until its
// Connection is destroyed, and waiters get them in arrival order. Idle links wait in `idle_`.
// Everything under `mu_` may be touched from any thread (connections are released from
// whichever thread destroys them, closed links report from their worker threads).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "db/driver.h"
#include "db/pending.h"
#include "db/pool.h"
#include "db/worker.h"

namespace velnor::db::detail {

// One open (or opening) connection as the pool sees it: its worker and its ages.
struct Link {
  explicit Link(std::shared_ptr<Worker> w) : worker(std::move(w)) {}
  ~Link() { worker->stop(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  std::shared_ptr<Worker> worker;
  Clock::time_point created = Clock::now();
  Clock::time_point idle_since = created;
  bool stream_open = false;  // touched only by the task holding the link
};

// Runs `job(driver)` on the link's worker thread and resumes with its result. A job whose
// waiter gave up before it started is skipped.
template <class R, class F>
asio::awaitable<R> run_on(Link& link, F job, std::optional<Clock::time_point> deadline = std::nullopt) {
  auto p = std::make_shared<Pending<R>>();
  auto begin = [&] {
    link.worker->post([p, job = std::move(job)](std::unique_ptr<Driver>& driver) mutable {
      if (p->delivered()) return;
      try {
        R result = job(driver);
        p->deliver(std::move(result));
      } catch (...) {
        p->fail(std::current_exception());
      }
    });
  };
  co_return co_await wait_for(p, deadline, std::move(begin));
}

// The open connection of `driver`, or DbError when it has none (its opening failed).
Driver& open_driver(std::unique_ptr<Driver>& driver);

class PoolState;

// The right to hold one connection; given back when destroyed.
class Permit {
 public:
  explicit Permit(std::shared_ptr<PoolState> pool) : pool_(std::move(pool)) {}
  ~Permit();
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

  // Forgets the pool without giving the permit back (it was never handed over).
  void disarm() { pool_.reset(); }

 private:
  std::shared_ptr<PoolState> pool_;
};

class PoolState : public std::enable_shared_from_this<PoolState> {
 public:
  PoolState(PoolOptions options, Target target, asio::any_io_executor executor);
  ~PoolState();

  void start_reaper();
  // A connection, tested before it is handed out unless `tested` is false (a transaction
  // tests it with its first statement).
  asio::awaitable<Connection> acquire(bool tested = true);
  // Gives up the link of `conn`, which failed its test, and puts an idle link or a new one
  // in its place (untested), keeping its permit.
  asio::awaitable<void> replace(Connection& conn);
  asio::awaitable<void> close();

  // A connection coming back from its holder.
  void release(std::unique_ptr<Link> link);
  void release_permit();

 private:
  using Waiter = Pending<std::unique_ptr<Permit>>;

  asio::awaitable<std::unique_ptr<Permit>> take_permit(Clock::time_point deadline);
  asio::awaitable<Connection> open_link(std::unique_ptr<Permit> permit, Clock::time_point deadline);
  std::unique_ptr<Link> pop_idle();
  bool expired(const Link& link, Clock::time_point now) const;
  void reap_idle();
  void retire(std::unique_ptr<Link> link);
  void link_closed();
  void dispatch_locked();
  void cancel_reaper();
  static asio::awaitable<void> reap(std::weak_ptr<PoolState> weak,
                                    std::shared_ptr<asio::steady_timer> timer, Clock::duration period);

  const PoolOptions options_;
  const Target target_;
  std::shared_ptr<asio::steady_timer> reaper_timer_;  // on a strand of its own

  std::mutex mu_;
  std::size_t permits_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::vector<std::unique_ptr<Link>> idle_;
  std::size_t live_ = 0;  // links opened and not yet closed
  bool closed_ = false;
  std::vector<std::shared_ptr<Pending<Done>>> closers_;
};

}  // namespace velnor::db::detail
