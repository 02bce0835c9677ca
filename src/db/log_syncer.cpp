#include "db/log_syncer.h"

#include <sqlite3.h>

#include <algorithm>

#include "common/log.h"
#include "db/error.h"

namespace velnor::db::detail {

namespace {

constexpr std::string_view kTarget = "velnor_sql";

DbError sync_failed_error() {
  return DbError(DbErrorKind::other, "the log's sync failed: the commit is not on disk");
}

}  // namespace

LogSyncer::~LogSyncer() { stop(); }

void LogSyncer::start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  thread_ = std::thread([this] { loop(); });
}

void LogSyncer::stop() {
  std::unique_lock lock(mu_);
  if (!running_) return;
  if (stopping_) {
    // Another caller joins the thread; this one returns once that is done.
    cv_.wait(lock, [this] { return !running_; });
    return;
  }
  stopping_ = true;
  lock.unlock();
  cv_.notify_all();
  thread_.join();
  lock.lock();
  running_ = false;
  cv_.notify_all();
}

bool LogSyncer::running() const {
  std::lock_guard lock(mu_);
  return running_ && !stopping_;
}

std::shared_ptr<SyncedLog> LogSyncer::join(sqlite3_file* file) {
  auto log = std::make_shared<SyncedLog>();
  log->file = file;
  std::unique_lock lock(mu_);
  // The first sync of a log file runs on the thread that owns it: SQLite's unix VFS syncs the
  // file's folder once there and notes that it did in the file.
  const std::uint64_t target = committed_;
  lock.unlock();
  const int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
  lock.lock();
  if (rc != SQLITE_OK) {
    common::log::error(kTarget, "log sync failed", {{"code", std::int64_t{rc}}});
    failed();
    throw sync_failed_error();
  }
  synced(target);
  logs_.push_back(log);
  cv_.notify_all();
  return log;
}

void LogSyncer::leave(const std::shared_ptr<SyncedLog>& log) {
  std::unique_lock lock(mu_);
  std::erase(logs_, log);
  cv_.wait(lock, [&] { return log->syncing == 0; });
  const bool others =
      std::any_of(logs_.begin(), logs_.end(), [](const auto& l) { return !l->failed; });
  if (log->failed || others || committed_ == durable_) {
    cv_.notify_all();
    return;
  }
  const std::uint64_t target = committed_;
  const int rc = sync(lock, *log);
  rc == SQLITE_OK ? synced(target) : failed();
}

void LogSyncer::committed() {
  {
    std::lock_guard lock(mu_);
    ++committed_;
  }
  // The sync starts while the commit's waiter is still on its way.
  cv_.notify_all();
}

bool LogSyncer::log_failed(const SyncedLog& log) const {
  std::lock_guard lock(mu_);
  return log.failed;
}

SyncMark LogSyncer::mark(const std::shared_ptr<SyncedLog>& log) {
  std::lock_guard lock(mu_);
  return SyncMark{log, committed_};
}

asio::awaitable<void> LogSyncer::wait(SyncMark mark) {
  {
    std::lock_guard lock(mu_);
    if (mark.log->failed) throw sync_failed_error();
    if (mark.seq <= durable_) co_return;
  }
  auto p = std::make_shared<Pending<Done>>();
  auto begin = [&] {
    std::unique_lock lock(mu_);
    if (mark.log->failed) {
      lock.unlock();
      p->fail(std::make_exception_ptr(sync_failed_error()));
    } else if (mark.seq <= durable_) {
      lock.unlock();
      p->deliver(Done{});
    } else {
      waiters_.push_back(Waiter{mark.seq, p});
      lock.unlock();
      cv_.notify_all();
    }
  };
  co_await wait_for(p, std::move(begin));
}

void LogSyncer::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    const auto usable = [this] {
      return std::find_if(logs_.rbegin(), logs_.rend(), [](const auto& l) { return !l->failed; });
    };
    cv_.wait(lock, [&] {
      return stopping_ || ((committed_ > durable_ || !waiters_.empty()) && usable() != logs_.rend());
    });
    if (stopping_) break;
    // Every commit counted so far is in the log file: the hook counts it after its frames
    // were written.
    const std::uint64_t target = committed_;
    const std::shared_ptr<SyncedLog> log = *usable();
    const int rc = sync(lock, *log);
    rc == SQLITE_OK ? synced(target) : failed();
  }
  // Every connection has left by now, each covered by a sync; anything still waiting is
  // from a connection that failed.
  for (auto& w : waiters_) w.pending->fail(std::make_exception_ptr(pool_closed_error()));
  waiters_.clear();
}

int LogSyncer::sync(std::unique_lock<std::mutex>& lock, SyncedLog& log) {
  ++log.syncing;
  lock.unlock();
  // The connection goes on writing to the same file meanwhile: the kernel orders the two, and
  // SQLite's unix VFS keeps nothing of a sync in the file object but its one-time folder sync,
  // done at the join.
  const int rc = log.file->pMethods->xSync(log.file, SQLITE_SYNC_NORMAL);
  lock.lock();
  --log.syncing;
  cv_.notify_all();
  if (rc != SQLITE_OK) common::log::error(kTarget, "log sync failed", {{"code", std::int64_t{rc}}});
  return rc;
}

void LogSyncer::synced(std::uint64_t target) {
  durable_ = std::max(durable_, target);
  auto done = std::stable_partition(waiters_.begin(), waiters_.end(),
                                    [&](const Waiter& w) { return w.seq > durable_; });
  for (auto it = done; it != waiters_.end(); ++it) it->pending->deliver(Done{});
  waiters_.erase(done, waiters_.end());
}

void LogSyncer::failed() {
  // What the failed sync covered is unknown, and so is everything written after it on the
  // same connections.
  for (auto& l : logs_) l->failed = true;
  for (auto& w : waiters_) w.pending->fail(std::make_exception_ptr(sync_failed_error()));
  waiters_.clear();
}

}  // namespace velnor::db::detail
