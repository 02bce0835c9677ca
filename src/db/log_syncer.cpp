#include "db/log_syncer.h"

#include <sqlite3.h>

#include <algorithm>

#include "db/error.h"

namespace velnor::db::detail {

namespace {

// The system's error of the file's last failed call, where its VFS keeps one (0 elsewhere).
int last_errno(sqlite3_file* file) {
  int sys_errno = 0;
  file->pMethods->xFileControl(file, SQLITE_FCNTL_LAST_ERRNO, &sys_errno);
  return sys_errno;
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

std::shared_ptr<SyncedLog> LogSyncer::join(sqlite3_file* file, std::string path) {
  auto log = std::make_shared<SyncedLog>();
  log->file = file;
  log->path = std::move(path);
  std::unique_lock lock(mu_);
  if (failed_ || fault_->raised()) throw sync_failed_error();
  // The first sync of a log file runs on the thread that owns it: SQLite's unix VFS syncs the
  // file's folder once there and notes that it did in the file.
  const std::uint64_t target = committed_;
  lock.unlock();
  const int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
  lock.lock();
  if (rc != SQLITE_OK) {
    failed_sync(lock, *log, rc);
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
  if (failed_ || !logs_.empty() || committed_ == durable_) {
    cv_.notify_all();
    return;
  }
  const std::uint64_t target = committed_;
  const int rc = sync(lock, *log);
  rc == SQLITE_OK ? synced(target) : failed_sync(lock, *log, rc);
}

void LogSyncer::committed() {
  {
    std::lock_guard lock(mu_);
    ++committed_;
  }
  // The sync starts while the commit's waiter is still on its way.
  cv_.notify_all();
}

SyncMark LogSyncer::mark(const std::shared_ptr<SyncedLog>& log) {
  std::lock_guard lock(mu_);
  return SyncMark{log, committed_};
}

asio::awaitable<void> LogSyncer::wait(SyncMark mark) {
  {
    std::lock_guard lock(mu_);
    if (failed_ || fault_->raised()) throw sync_failed_error();
    if (mark.seq <= durable_) co_return;
  }
  auto p = std::make_shared<Pending<Done>>();
  auto begin = [&] {
    std::unique_lock lock(mu_);
    if (failed_ || fault_->raised()) {
      lock.unlock();
      p->fail(std::make_exception_ptr(sync_failed_error()));
    } else if (mark.seq <= durable_) {
      lock.unlock();
      p->deliver(Done{});
    } else if (!running_ || stopping_) {
      // No sync is coming: the thread has ended, or ends now.
      lock.unlock();
      p->fail(std::make_exception_ptr(pool_closed_error()));
    } else {
      waiters_.push_back(Waiter{mark.seq, p});
      lock.unlock();
      cv_.notify_all();
    }
  };
  co_await wait_for(p, std::move(begin));
}

std::size_t LogSyncer::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void LogSyncer::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] {
      return stopping_ ||
             (!failed_ && (committed_ > durable_ || !waiters_.empty()) && !logs_.empty());
    });
    if (stopping_) break;
    // Every commit counted so far is in the log file: the hook counts it after its frames
    // were written.
    const std::uint64_t target = committed_;
    const std::shared_ptr<SyncedLog> log = logs_.back();
    const int rc = sync(lock, *log);
    rc == SQLITE_OK ? synced(target) : failed_sync(lock, *log, rc);
  }
  // Every connection has left by now, each covered by a sync; anything still waiting is
  // from a connection whose sync failed.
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
  return rc;
}

void LogSyncer::synced(std::uint64_t target) {
  // A fault raised while this sync ran (by the checkpointer, or another sync) leaves it
  // proving nothing.
  if (failed_ || fault_->raised()) {
    fail_waiters();
    return;
  }
  durable_ = std::max(durable_, target);
  auto done = std::stable_partition(waiters_.begin(), waiters_.end(),
                                    [&](const Waiter& w) { return w.seq > durable_; });
  for (auto it = done; it != waiters_.end(); ++it) it->pending->deliver(Done{});
  waiters_.erase(done, waiters_.end());
}

void LogSyncer::failed_sync(std::unique_lock<std::mutex>& lock, const SyncedLog& log, int rc) {
  // Read while the lock keeps the connection from leaving, and with it the file open.
  const int sys_errno = last_errno(log.file);
  const std::string path = log.path;
  failed_ = true;  // nothing is marked durable from here on
  lock.unlock();
  fault_->raise("log sync failed", path, rc, sys_errno);
  lock.lock();
  fail_waiters();
}

void LogSyncer::fail_waiters() {
  failed_ = true;
  for (auto& w : waiters_) w.pending->fail(std::make_exception_ptr(sync_failed_error()));
  waiters_.clear();
  cv_.notify_all();
}

}  // namespace velnor::db::detail
