#include "db/pool_state.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <exception>
#include <optional>

#include "common/log.h"

namespace velnor::db::detail {

namespace {

using namespace asio::experimental::awaitable_operators;

// The outcome of `op`, a failure included: a race waits for the first operand that
// succeeds, and a failed `op` must end the race at once, not wait for the timer. A coroutine
// spawned elsewhere hands its failure back in one too (on_strand).
template <class T>
struct Settled {
  std::exception_ptr error;
  std::optional<T> value;
};

template <class T>
asio::awaitable<Settled<T>> settled(asio::awaitable<T> op) {
  Settled<T> out;
  try {
    out.value.emplace(co_await std::move(op));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

// `op` raced against `deadline`: its result, or DbError pool_timeout when the time is up first
// (`op` is then cancelled). A race runs on a strand, so that the cancellation of the loser and
// the completion of the winner are never emitted on two threads at once.
template <class T>
asio::awaitable<T> race_deadline(asio::awaitable<T> op, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto race = settled(std::move(op)) || timer.async_wait(asio::use_awaitable);
  auto won = co_await std::move(race);
  if (won.index() == 1) throw pool_timeout_error();
  Settled<T>& outcome = std::get<0>(won);
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(*outcome.value);
}

// `op` run on `strand` and awaited, the caller's cancellation forwarded to it on the strand
// itself. Asio 1.81 forwards a cancellation into co_spawn through a pointer into the spawned
// coroutine's handler, dispatched to the strand; when it comes from another thread and the
// coroutine finishes first, that pointer dangles. Emitting on the strand closes the window.
// A failure of `op` comes back as a value and is thrown here: co_spawn keeps copies of an
// exception its coroutine ends with until the waiter it resumes inline has suspended again, so
// the strand's thread could drop the last of them after the waiter, resumed on another thread,
// has read the error, in a count that ThreadSanitizer cannot follow.
template <class T>
asio::awaitable<T> on_strand(asio::strand<asio::any_io_executor> strand, asio::awaitable<T> op) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer = state.slot();
  if (outer.is_connected()) {
    outer.assign([signal, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  }
  struct Unhook {
    asio::cancellation_slot slot;
    ~Unhook() {
      if (slot.is_connected()) slot.clear();
    }
  } unhook{outer};
  Settled<T> out = co_await asio::co_spawn(
      strand, settled(std::move(op)),
      asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  if (out.error) std::rethrow_exception(out.error);
  co_return std::move(*out.value);
}

template <class T>
asio::awaitable<T> before(Clock::time_point deadline, asio::awaitable<T> op) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await on_strand(strand, race_deadline(std::move(op), deadline));
}

// A permit, or DbError pool_timeout at `deadline`, or pool_closed once `closing` fires.
asio::awaitable<common::Permit> permit_race(common::Semaphore& permits, common::Notification& closing,
                                            Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto race = permits.acquire() || timer.async_wait(asio::use_awaitable) || closing.wait();
  auto won = co_await std::move(race);
  switch (won.index()) {
    case 0: co_return std::move(std::get<0>(won));
    case 1: throw pool_timeout_error();
    default: throw pool_closed_error();
  }
}

}  // namespace

Driver& open_driver(std::unique_ptr<Driver>& driver) {
  if (!driver) throw DbError(DbErrorKind::other, "connection is closed");
  return *driver;
}

// StatementStop

std::uint64_t StatementStop::ticket() {
  std::lock_guard lock(mu_);
  return ++issued_;
}

void StatementStop::start(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  running_ = ticket;
}

void StatementStop::finish() {
  std::lock_guard lock(mu_);
  running_ = 0;
}

void StatementStop::stop(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  if (running_ == ticket && send_) send_();
}

void StatementStop::set_sender(std::function<void()> send) {
  std::lock_guard lock(mu_);
  send_ = std::move(send);
}

// PoolState

PoolState::PoolState(PoolOptions options, Target target, asio::any_io_executor executor)
    : options_(std::move(options)),
      target_(std::move(target)),
      fault_(target_.engine == Engine::sqlite ? std::make_shared<SyncFault>() : nullptr),
      checkpointer_(fault_ ? std::make_shared<Checkpointer>(fault_) : nullptr),
      syncer_(fault_ ? std::make_shared<LogSyncer>(fault_) : nullptr),
      connects_(std::make_shared<ConnectThreads>(options_.max_connections)),
      reaper_timer_(std::make_shared<asio::steady_timer>(asio::make_strand(executor))),
      permits_(std::max<std::size_t>(options_.max_connections, 1)) {}

PoolState::~PoolState() { cancel_reaper(); }

void PoolState::start_reaper() {
  const Clock::duration period = std::clamp<Clock::duration>(
      std::min(options_.idle_timeout, options_.max_lifetime), std::chrono::seconds(1),
      std::chrono::seconds(60));
  asio::co_spawn(reaper_timer_->get_executor(), reap(weak_from_this(), reaper_timer_, period),
                 asio::detached);
}

asio::awaitable<void> PoolState::reap(std::weak_ptr<PoolState> weak,
                                      std::shared_ptr<asio::steady_timer> timer,
                                      Clock::duration period) {
  for (;;) {
    timer->expires_after(period);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const auto self = weak.lock();
    if (!self || ec) co_return;
    self->reap_idle();
  }
}

void PoolState::cancel_reaper() {
  asio::post(reaper_timer_->get_executor(), [timer = reaper_timer_] { timer->cancel(); });
}

bool PoolState::expired(const Link& link, Clock::time_point now) const {
  return now - link.created >= options_.max_lifetime || now - link.idle_since >= options_.idle_timeout;
}

void PoolState::reap_idle() {
  std::vector<std::unique_ptr<Link>> old;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    auto keep = std::stable_partition(idle_.begin(), idle_.end(),
                                      [&](const auto& l) { return !expired(*l, now); });
    std::move(keep, idle_.end(), std::back_inserter(old));
    idle_.erase(keep, idle_.end());
  }
  for (auto& link : old) retire(std::move(link));
}

asio::awaitable<Connection> PoolState::acquire(bool tested, Clock::time_point deadline) {
  common::Permit permit = co_await take_permit(deadline);
  // After a failed sync nothing more runs: it could only write on top of what may be lost.
  if (fault_ && fault_->raised()) throw sync_failed_error();
  auto link = pop_idle();
  if (!link) co_return co_await open_link(std::move(permit), deadline);
  Connection conn(shared_from_this(), std::move(link), std::move(permit));
  // The test travels with the first call (or a transaction's first statement).
  if (tested) conn.test_by_ = deadline;
  co_return conn;
}

asio::awaitable<void> PoolState::replace(Connection& conn, Clock::time_point deadline) {
  retire(std::move(conn.link_));
  if (auto link = pop_idle()) {
    conn.link_ = std::move(link);
    co_return;
  }
  Connection fresh = co_await open_link(std::move(conn.permit_), deadline);
  conn.link_ = std::move(fresh.link_);
  conn.permit_ = std::move(fresh.permit_);
}

asio::awaitable<common::Permit> PoolState::take_permit(Clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    if (closed_) throw pool_closed_error();
  }
  // A free permit needs no race against the deadline and the close.
  if (auto free = permits_.try_acquire()) co_return std::move(*free);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  common::Permit permit = co_await on_strand(strand, permit_race(permits_, closing_, deadline));
  std::lock_guard lock(mu_);
  if (closed_) throw pool_closed_error();
  co_return permit;
}

std::unique_ptr<Link> PoolState::pop_idle() {
  std::vector<std::unique_ptr<Link>> old;
  std::unique_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    while (!idle_.empty() && !link) {
      auto candidate = std::move(idle_.back());
      idle_.pop_back();
      if (expired(*candidate, now)) {
        old.push_back(std::move(candidate));
      } else {
        link = std::move(candidate);
      }
    }
  }
  for (auto& l : old) retire(std::move(l));
  return link;
}

asio::awaitable<Connection> PoolState::open_link(common::Permit permit, Clock::time_point deadline) {
  {
    // Checked with the count: a close that found no link open must not see one open after it.
    std::lock_guard lock(mu_);
    if (closed_) throw pool_closed_error();
    ++live_;
  }
  auto link = std::make_unique<Link>(threads_.start());
  // The worker gives up on the attempt at the deadline, so a failed open or a close never
  // waits for it longer than that.
  auto connect = [target = target_, checkpointer = checkpointer_, syncer = syncer_,
                  stopper = link->stopper, connects = connects_,
                  deadline](std::unique_ptr<Driver>& d) {
    d = target.engine == Engine::sqlite ? connect_sqlite(target, checkpointer, syncer)
                                        : connect_postgres(target, deadline, *connects);
    stopper->set_sender(d->statement_stopper());
    return Done{};
  };
  try {
    co_await before(deadline, run_on<Done>(*link, std::move(connect)));
  } catch (...) {
    retire(std::move(link));
    throw;
  }
  Connection conn(shared_from_this(), std::move(link), std::move(permit));
  if (options_.after_connect) {
    std::exception_ptr failed;
    try {
      co_await options_.after_connect(conn);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      retire(std::move(conn.link_));
      std::rethrow_exception(failed);
    }
  }
  co_return conn;
}

void PoolState::release(std::unique_ptr<Link> link, common::Permit permit) {
  // A std::function must be copyable: the job shares what it hands back.
  struct Returning {
    std::unique_ptr<Link> link;
    common::Permit permit;
  };
  auto back = std::make_shared<Returning>(Returning{std::move(link), std::move(permit)});
  // Usually nothing of the holder's is left on the worker: the link is then idle at once,
  // without a trip to the worker and back before the next holder can have it.
  const std::shared_ptr<Worker> worker = back->link->worker;
  worker->run_or_post([self = shared_from_this(), back](std::unique_ptr<Driver>& driver) {
    self->take_back(std::move(back->link), driver, std::move(back->permit));
  });
}

void PoolState::take_back(std::unique_ptr<Link> link, const std::unique_ptr<Driver>& driver,
                          common::Permit permit) {
  const bool usable = driver && !driver->broken() && !driver->in_transaction();
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (usable && !closed_ && now - link->created < options_.max_lifetime) {
      link->idle_since = now;
      idle_.push_back(std::move(link));
    }
  }
  if (link) {
    retire(std::move(link), std::move(permit));
  } else {
    permit.release();  // after the link is idle: the next holder finds it there
  }
}

void PoolState::retire(std::unique_ptr<Link> link, common::Permit permit) {
  auto held = std::make_shared<common::Permit>(std::move(permit));
  link->worker->post([weak = weak_from_this(), held](std::unique_ptr<Driver>& d) {
    d.reset();
    if (const auto self = weak.lock()) self->link_closed();
    held->release();
  });
}

void PoolState::link_closed() {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    --live_;
    last = closed_ && live_ == 0;
  }
  if (last) all_closed_.notify();
}

asio::awaitable<void> PoolState::close() {
  std::vector<std::unique_ptr<Link>> idle;
  bool none_left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    none_left = live_ == 0;
  }
  closing_.notify();
  for (auto& l : idle) retire(std::move(l));
  if (none_left) all_closed_.notify();
  co_await all_closed_.wait();
  cancel_reaper();
  // Every worker has been stopped; its thread ends once it has run its last job. The log is
  // emptied once every connection of the pool is closed. Connects given up on may still run:
  // only those that have ended are joined.
  auto join = [self = shared_from_this()] {
    self->threads_.join_all();
    if (self->syncer_) self->syncer_->stop();
    if (self->checkpointer_) self->checkpointer_->stop();
    self->connects_->join_ended();
  };
  co_await common::run_blocking(std::move(join));
}

asio::awaitable<void> PoolState::copy_log_apart() {
  if (!checkpointer_) co_return;
  auto start = [checkpointer = checkpointer_, path = target_.location] { checkpointer->start(path); };
  co_await common::run_blocking(std::move(start));
}

void PoolState::sync_log_apart() {
  if (syncer_) syncer_->start();
}

void PoolState::on_sync_failure(std::function<void()> handler) {
  if (fault_) fault_->set_handler(std::move(handler));
}

std::size_t PoolState::sync_waiters() const { return syncer_ ? syncer_->waiting() : 0; }

asio::awaitable<void> PoolState::synced(SyncMark mark) {
  if (!mark.log) co_return;
  co_await syncer_->wait(std::move(mark));
}

}  // namespace velnor::db::detail
