#include "db/checkpointer.h"

#include <sqlite3.h>

#include <chrono>
#include <string>

#include "common/log.h"
#include "db/error.h"

namespace velnor::db::detail {

namespace {

constexpr std::string_view kTarget = "velnor_sql::checkpoint";

// Pages in the log after which it is copied back: SQLite's own automatic checkpoint size.
constexpr int kCheckpointPages = 1000;
// A copy that failed (an I/O error, a sync) is tried again after this, or at the next commit
// past the threshold, whichever comes later: the log keeps every frame meanwhile.
constexpr auto kRetryPause = std::chrono::seconds(1);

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
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db, 1);
    rc = sqlite3_exec(db, setup, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw DbError(DbErrorKind::other, message);
  }
  std::lock_guard lock(mu_);
  db_ = db;
  running_ = true;
  thread_ = std::thread([this] { loop(); });
}

void Checkpointer::stop() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
  std::lock_guard lock(mu_);
  running_ = false;
}

void Checkpointer::committed(sqlite3* db, int pages) {
  if (pages < kCheckpointPages) return;
  {
    std::lock_guard lock(mu_);
    if (running_ && !stopping_) {
      pending_ = true;
      cv_.notify_one();
      return;
    }
  }
  // No thread of its own (yet): what SQLite's automatic checkpoint would do in this commit.
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void Checkpointer::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || pending_; });
    if (stopping_) break;
    pending_ = false;
    lock.unlock();
    const bool copied = copy();
    lock.lock();
    if (!copied) {
      pending_ = true;
      cv_.wait_for(lock, kRetryPause, [this] { return stopping_; });
    }
  }
  lock.unlock();
  truncate();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool Checkpointer::copy() {
  const auto started = std::chrono::steady_clock::now();
  int frames = 0;
  int copied = 0;
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  if (rc == SQLITE_BUSY) return false;  // another process's checkpoint is under way
  if (rc != SQLITE_OK) {
    common::log::warn(kTarget, "checkpoint failed",
                      {{"error", sqlite3_errmsg(db_)}, {"code", std::int64_t{rc}}});
    return false;
  }
  common::log::debug(kTarget, "log copied",
                     {{"frames", std::int64_t{frames}},
                      {"copied", std::int64_t{copied}},
                      {"elapsed_ms", ms_since(started)}});
  return true;
}

void Checkpointer::truncate() {
  // Nothing of this process writes any more; a reader or writer of another process makes it
  // give up at once (no busy handler), leaving the log to the next checkpoint.
  const auto started = std::chrono::steady_clock::now();
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
    common::log::warn(kTarget, "checkpoint failed",
                      {{"error", sqlite3_errmsg(db_)}, {"code", std::int64_t{rc}}});
    return;
  }
  common::log::debug(kTarget, rc == SQLITE_OK ? "log emptied" : "log left to the next start",
                     {{"elapsed_ms", ms_since(started)}});
}

}  // namespace velnor::db::detail
