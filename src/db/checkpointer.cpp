#include "db/checkpointer.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "db/error.h"

namespace velnor::db::detail {

namespace {

constexpr std::string_view kTarget = "velnor_sql::checkpoint";

// Pages in the log after which it is copied back: SQLite's own automatic checkpoint size.
constexpr int kCheckpointPages = 1000;
// A copy that failed (an I/O error, a sync) is tried again this long after, whether or not a
// commit comes meanwhile: the log keeps every frame until then.
constexpr auto kRetryPause = std::chrono::seconds(1);
// The header that SQLite writes before each page in the log.
constexpr std::int64_t kFrameHeader = 24;

std::int64_t ms_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started)
      .count();
}

}  // namespace

Checkpointer::~Checkpointer() { stop(); }

void Checkpointer::start(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // The log may be reset only once the pages copied are on disk: any synchronous from NORMAL
  // up syncs the database file before the checkpoint records its progress. The read opens the
  // log, and with it the connection holds the database file open for the process, so that a
  // closing connection of the pool never runs SQLite's close checkpoint as the last one.
  const char* setup = "PRAGMA synchronous=FULL; SELECT count(*) FROM sqlite_master";
  int page_size = 0;
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db, 1);
    rc = sqlite3_exec(db, setup, nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) {
    auto read = [](void* out, int, char** values, char**) {
      *static_cast<int*>(out) = values[0] != nullptr ? std::atoi(values[0]) : 0;
      return 0;
    };
    rc = sqlite3_exec(db, "PRAGMA page_size", read, &page_size, nullptr);
  }
  if (rc != SQLITE_OK) {
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw DbError(DbErrorKind::other, message);
  }
  std::lock_guard lock(mu_);
  db_ = db;
  page_size_ = page_size;
  path_ = path;
  running_ = true;
  held_back_ = false;
  thread_ = std::thread([this] { loop(); });
}

void Checkpointer::stop() {
  std::unique_lock lock(mu_);
  if (!running_) return;
  if (stopping_) {
    // Another caller joins the thread; this one returns only once that is done.
    copied_.wait(lock, [this] { return !running_; });
    return;
  }
  stopping_ = true;
  cv_.notify_one();
  copied_.notify_all();
  lock.unlock();
  thread_.join();
  lock.lock();
  running_ = false;
  stopping_ = false;
  copied_.notify_all();
}

void Checkpointer::committed(sqlite3* db, int pages) {
  if (pages < kCheckpointPages || fault_->raised()) return;
  std::unique_lock lock(mu_);
  if (!running_ || stopping_) {
    lock.unlock();
    // No thread of its own (yet): what SQLite's automatic checkpoint would do in this commit.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return;
  }
  const std::uint64_t commit = ++commits_;
  pending_ = true;
  cv_.notify_one();
  if (held_back_ || pages < 2 * kCheckpointPages) return;
  const int page_size = page_size_;
  lock.unlock();
  if (pages < bound_pages(db, page_size)) return;
  // This connection has given up its locks: the copy that began after this commit ends with
  // every frame copied (unless a reader needs some), and the next write restarts the log.
  const auto started = std::chrono::steady_clock::now();
  lock.lock();
  copied_.wait(lock,
               [&] { return covered_ >= commit || stopping_ || !running_ || fault_->raised(); });
  lock.unlock();
  common::log::debug(kTarget, "commit waited for the log's copy",
                     {{"pages", std::int64_t{pages}}, {"elapsed_ms", ms_since(started)}});
}

std::int64_t Checkpointer::bound_pages(sqlite3* db, int page_size) {
  std::int64_t limit = -1;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_size_limit", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    limit = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  // Twice the size that a restart cuts the log back to, and never less than twice the log at
  // which the copies begin.
  const std::int64_t limit_pages = limit / (page_size + kFrameHeader);
  return 2 * std::max<std::int64_t>(limit_pages, kCheckpointPages);
}

void Checkpointer::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || pending_; });
    if (stopping_) break;
    pending_ = false;
    const std::uint64_t covers = commits_;
    Copied copied = Copied::none;
    if (!fault_->raised()) {
      lock.unlock();
      copied = copy();
      lock.lock();
    }
    covered_ = covers;
    held_back_ = copied != Copied::all;
    copied_.notify_all();
    if (copied == Copied::none && !fault_->raised()) {
      pending_ = true;
      cv_.wait_for(lock, kRetryPause, [this] { return stopping_; });
    }
  }
  lock.unlock();
  if (!fault_->raised()) truncate();
  // After a failed sync, not even SQLite's own copy at the close of the last connection.
  if (fault_->raised()) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Checkpointer::Copied Checkpointer::copy() {
  const auto started = std::chrono::steady_clock::now();
  int frames = 0;
  int copied = 0;
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  if (rc == SQLITE_BUSY) return Copied::none;  // another process's checkpoint is under way
  if (rc == SQLITE_IOERR_FSYNC) {
    sync_failed();
    return Copied::none;
  }
  if (rc != SQLITE_OK) {
    common::log::warn(kTarget, "checkpoint failed",
                      {{"error", sqlite3_errmsg(db_)}, {"code", std::int64_t{rc}}});
    return Copied::none;
  }
  common::log::debug(kTarget, "log copied",
                     {{"frames", std::int64_t{frames}},
                      {"copied", std::int64_t{copied}},
                      {"elapsed_ms", ms_since(started)}});
  return copied < frames ? Copied::part : Copied::all;
}

void Checkpointer::sync_failed() {
  // SQLite does not say which it was: the log's sync before the copy, or the database's after.
  fault_->raise("checkpoint sync failed", path_, SQLITE_IOERR_FSYNC, sqlite3_system_errno(db_));
}

void Checkpointer::truncate() {
  // Nothing of this process writes any more; a reader or writer of another process makes it
  // give up at once (no busy handler), leaving the log to the next checkpoint.
  const auto started = std::chrono::steady_clock::now();
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc == SQLITE_IOERR_FSYNC) {
    sync_failed();
    return;
  }
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
    common::log::warn(kTarget, "checkpoint failed",
                      {{"error", sqlite3_errmsg(db_)}, {"code", std::int64_t{rc}}});
    return;
  }
  common::log::debug(kTarget, rc == SQLITE_OK ? "log emptied" : "log left to the next start",
                     {{"elapsed_ms", ms_since(started)}});
}

}  // namespace velnor::db::detail
