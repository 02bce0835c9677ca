#include "db/pool_state.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>

#include "common/log.h"

namespace velnor::db::detail {

Driver& open_driver(std::unique_ptr<Driver>& driver) {
  if (!driver) throw DbError(DbErrorKind::other, "connection is closed");
  return *driver;
}

Permit::~Permit() {
  if (pool_) pool_->release_permit();
}

PoolState::PoolState(PoolOptions options, Target target, asio::any_io_executor executor)
    : options_(std::move(options)),
      target_(std::move(target)),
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

asio::awaitable<Connection> PoolState::acquire(bool tested) {
  const auto deadline = Clock::now() + options_.acquire_timeout;
  auto permit = co_await take_permit(deadline);
  for (;;) {
    auto link = pop_idle();
    if (!link) co_return co_await open_link(std::move(permit), deadline);
    if (!tested) co_return Connection(shared_from_this(), std::move(link), std::move(permit));
    auto test = [](std::unique_ptr<Driver>& d) {
      open_driver(d).ping();
      return Done{};
    };
    try {
      co_await run_on<Done>(*link, std::move(test), deadline);
    } catch (const DbError& e) {
      retire(std::move(link));
      if (e.kind() == DbErrorKind::pool_timeout) throw;
      common::log::warn("velnor_sql", "discarding a connection that failed its test",
                        {{"error", e.what()}});
      continue;
    } catch (...) {
      retire(std::move(link));
      throw;
    }
    co_return Connection(shared_from_this(), std::move(link), std::move(permit));
  }
}

asio::awaitable<void> PoolState::replace(Connection& conn) {
  retire(std::move(conn.link_));
  if (auto link = pop_idle()) {
    conn.link_ = std::move(link);
    co_return;
  }
  Connection fresh =
      co_await open_link(std::move(conn.permit_), Clock::now() + options_.acquire_timeout);
  conn.link_ = std::move(fresh.link_);
  conn.permit_ = std::move(fresh.permit_);
}

asio::awaitable<std::unique_ptr<Permit>> PoolState::take_permit(Clock::time_point deadline) {
  bool granted = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) throw pool_closed_error();
    if (waiters_.empty() && permits_ > 0) {
      --permits_;
      granted = true;
    }
  }
  if (granted) co_return std::make_unique<Permit>(shared_from_this());

  auto p = std::make_shared<Waiter>();
  p->on_abandon([weak = weak_from_this(), raw = p.get()] {
    const auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    std::erase_if(self->waiters_, [raw](const auto& w) { return w.get() == raw; });
    self->dispatch_locked();
  });
  auto enqueue = [&] {
    std::lock_guard lock(mu_);
    if (closed_) {
      p->fail(std::make_exception_ptr(pool_closed_error()));
      return;
    }
    waiters_.push_back(p);
    dispatch_locked();
  };
  co_return co_await wait_for(p, deadline, std::move(enqueue));
}

void PoolState::dispatch_locked() {
  while (permits_ > 0 && !waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    auto permit = std::make_unique<Permit>(shared_from_this());
    if (waiter->deliver(std::move(permit))) {
      --permits_;
    } else {
      permit->disarm();
    }
  }
}

void PoolState::release_permit() {
  std::lock_guard lock(mu_);
  ++permits_;
  dispatch_locked();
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

asio::awaitable<Connection> PoolState::open_link(std::unique_ptr<Permit> permit,
                                                 Clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    ++live_;
  }
  auto link = std::make_unique<Link>(Worker::start());
  auto connect = [target = target_](std::unique_ptr<Driver>& d) {
    d = target.engine == Engine::sqlite ? connect_sqlite(target) : connect_postgres(target);
    return Done{};
  };
  try {
    co_await run_on<Done>(*link, std::move(connect), deadline);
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

void PoolState::release(std::unique_ptr<Link> link) {
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (!closed_ && now - link->created < options_.max_lifetime) {
      link->idle_since = now;
      idle_.push_back(std::move(link));
      return;
    }
  }
  retire(std::move(link));
}

void PoolState::retire(std::unique_ptr<Link> link) {
  link->worker->post([weak = weak_from_this()](std::unique_ptr<Driver>& d) {
    d.reset();
    if (const auto self = weak.lock()) self->link_closed();
  });
}

void PoolState::link_closed() {
  std::vector<std::shared_ptr<Pending<Done>>> done;
  {
    std::lock_guard lock(mu_);
    --live_;
    if (closed_ && live_ == 0) done.swap(closers_);
  }
  for (auto& p : done) p->deliver(Done{});
}

asio::awaitable<void> PoolState::close() {
  auto p = std::make_shared<Pending<Done>>();
  auto shut = [&] {
    std::vector<std::unique_ptr<Link>> idle;
    std::deque<std::shared_ptr<Waiter>> waiters;
    bool none_left;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
      waiters.swap(waiters_);
      none_left = live_ == 0;
      if (!none_left) closers_.push_back(p);
    }
    for (auto& w : waiters) w->fail(std::make_exception_ptr(pool_closed_error()));
    for (auto& l : idle) retire(std::move(l));
    if (none_left) p->deliver(Done{});
  };
  co_await wait_for(p, std::nullopt, std::move(shut));
  cancel_reaper();
}

}  // namespace velnor::db::detail
