// Internal: the shared state behind DbPool handles and connections.
//
// One common::Semaphore of `max_connections` permits is the pool's one waiting line: a task
// holds a permit from the moment it is granted until its connection has come back, and
// waiters get them in arrival order. A connection comes back through its worker's queue, so it
// rejoins the idle list (and its permit is given back) only after every job its holder left
// behind (a running statement, the queued ROLLBACK, a cursor's close) has finished; a
// connection that is broken or still inside a transaction then is closed instead.
// Everything under `mu_` may be touched from any thread (connections come back on their
// worker threads).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/notification.h"
#include "common/runtime.h"
#include "common/semaphore.h"
#include "db/checkpointer.h"
#include "db/driver.h"
#include "db/error.h"
#include "db/log_syncer.h"
#include "db/pending.h"
#include "db/pool.h"
#include "db/sync_fault.h"
#include "db/worker.h"

namespace velnor::db::detail {

// Stops the statement that one job runs, from any thread: a waiter that gives up asks for it
// with the ticket of its job, and only that job is stopped, never a later one. `finish` waits
// for a stop being sent, so none reaches the engine after the next job has begun.
class StatementStop {
 public:
  std::uint64_t ticket();
  void start(std::uint64_t ticket);
  void finish();
  // Blocks while the engine is asked (a network round trip on PostgreSQL).
  void stop(std::uint64_t ticket);
  // Set once, on the worker, when the connection is open; empty for an engine without it.
  void set_sender(std::function<void()> send);

 private:
  std::mutex mu_;
  std::function<void()> send_;
  std::uint64_t issued_ = 0;
  std::uint64_t running_ = 0;  // the ticket of the job running now; 0 when none
};

// One open (or opening) connection as the pool sees it: its worker and its ages.
struct Link {
  explicit Link(std::shared_ptr<Worker> w) : worker(std::move(w)) {}
  ~Link() { worker->stop(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  std::shared_ptr<Worker> worker;
  std::shared_ptr<StatementStop> stopper = std::make_shared<StatementStop>();
  Clock::time_point created = Clock::now();
  Clock::time_point idle_since = created;
  bool stream_open = false;  // touched only by the task holding the link
};

// Runs `job(driver)` on the link's worker thread and resumes with its result. A job whose
// waiter gave up before it started is skipped; one that runs when its waiter gives up is
// stopped (on engines that can), on the blocking pool of the waiter's executor.
template <class R, class F>
asio::awaitable<R> run_on(Link& link, F job) {
  auto p = std::make_shared<Pending<R>>();
  const auto stopper = link.stopper;
  const std::uint64_t ticket = stopper->ticket();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  p->on_abandon([stopper, ticket, executor] {
    asio::post(common::blocking_pool_for(executor), [stopper, ticket] { stopper->stop(ticket); });
  });
  auto begin = [&] {
    link.worker->post([p, stopper, ticket, job = std::move(job)](std::unique_ptr<Driver>& driver) mutable {
      if (p->delivered()) return;
      stopper->start(ticket);
      std::exception_ptr failure;
      try {
        R result = job(driver);
        stopper->finish();
        p->deliver(std::move(result));
        return;
      } catch (...) {
        failure = std::current_exception();
      }
      // Handed on only once the catch has ended: the waiter then holds the one reference to
      // the exception, and this thread never frees it under the waiter's reads.
      stopper->finish();
      p->fail(std::move(failure));
    });
  };
  co_return co_await wait_for(p, std::move(begin));
}

// The open connection of `driver`, or DbError when it has none (its opening failed).
Driver& open_driver(std::unique_ptr<Driver>& driver);

class PoolState : public std::enable_shared_from_this<PoolState> {
 public:
  PoolState(PoolOptions options, Target target, asio::any_io_executor executor);
  ~PoolState();

  void start_reaper();
  // Waits (fairly, until the acquire timeout) for a connection. An idle one is tested with its
  // first call when `tested` (a transaction tests it with its own first statement); a new one
  // needs no test. `deadline` is when the acquire timeout ends.
  asio::awaitable<Connection> acquire(bool tested, Clock::time_point deadline);
  // Closes the link of `conn`, which failed its test, and puts an idle link or a new one in
  // its place (untested), keeping its permit; a new one is opened before `deadline`.
  asio::awaitable<void> replace(Connection& conn, Clock::time_point deadline);
  asio::awaitable<void> close();
  // SQLite: starts the pool's checkpointer (DbPool::copy_log_apart).
  asio::awaitable<void> copy_log_apart();
  // SQLite: starts the pool's log syncer (DbPool::sync_log_apart).
  void sync_log_apart();
  // SQLite: DbPool::on_sync_failure.
  void on_sync_failure(std::function<void()> handler);
  // SQLite: DbPool::sync_waiters.
  std::size_t sync_waiters() const;
  // Returns once what `mark` names is on disk (at once for an empty mark); DbError when the
  // sync that covered it failed.
  asio::awaitable<void> synced(SyncMark mark);

  // A connection coming back from its holder: queued behind the link's pending jobs.
  void release(std::unique_ptr<Link> link, common::Permit permit);

  Clock::time_point deadline() const { return Clock::now() + options_.acquire_timeout; }

 private:
  asio::awaitable<common::Permit> take_permit(Clock::time_point deadline);
  asio::awaitable<Connection> open_link(common::Permit permit, Clock::time_point deadline);
  // On the link's worker, once its holder's jobs are done.
  void take_back(std::unique_ptr<Link> link, const std::unique_ptr<Driver>& driver,
                 common::Permit permit);
  std::unique_ptr<Link> pop_idle();
  bool expired(const Link& link, Clock::time_point now) const;
  void reap_idle();
  // Closes `link` on its worker; `permit`, if any, is given back once the connection is closed,
  // so that the next holder never meets what the closed one still held (SQLite's write lock).
  void retire(std::unique_ptr<Link> link, common::Permit permit = {});
  void link_closed();
  void cancel_reaper();
  static asio::awaitable<void> reap(std::weak_ptr<PoolState> weak,
                                    std::shared_ptr<asio::steady_timer> timer, Clock::duration period);

  const PoolOptions options_;
  const Target target_;
  // SQLite: raised by a failed sync of the checkpointer or the syncer.
  const std::shared_ptr<SyncFault> fault_;
  // SQLite: told of every commit of the pool's connections; stopped by `close` after them.
  const std::shared_ptr<Checkpointer> checkpointer_;
  // SQLite: joined by every connection once started; stopped by `close` after them.
  const std::shared_ptr<LogSyncer> syncer_;
  WorkerThreads threads_;
  // Shared with the opens on the workers, which a pool dropped unclosed may not wait for.
  const std::shared_ptr<ConnectThreads> connects_;
  std::shared_ptr<asio::steady_timer> reaper_timer_;  // on a strand of its own
  common::Semaphore permits_;
  common::Notification closing_;     // ends every wait for a permit
  common::Notification all_closed_;  // closing, and every link closed

  std::mutex mu_;
  std::vector<std::unique_ptr<Link>> idle_;
  std::size_t live_ = 0;  // links opened and not yet closed
  bool closed_ = false;
};

}  // namespace velnor::db::detail
