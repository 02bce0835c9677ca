// Internal: the blocking interface that each engine implements (SQLite, PostgreSQL).
//
// A Driver is one open connection. It is not thread-safe: the pool calls it only from the
// worker thread that owns it. Every failure is a DbError carrying the engine's text; a failure
// that leaves the connection unusable also makes `broken()` true, so the pool discards it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/error.h"
#include "db/log_syncer.h"
#include "db/row.h"

namespace velnor::db::detail {

enum class Engine { sqlite, postgres };

class Driver {
 public:
  virtual ~Driver() = default;

  // Runs one statement to completion; the number of rows it changed.
  virtual std::uint64_t execute(std::string_view sql, const Binds& binds) = 0;
  // Runs the statements in order as many `execute` calls would: the first failure ends the
  // batch and is thrown, and the statements after it do not run.
  virtual void execute_batch(std::span<const BatchStatement> batch) {
    for (const BatchStatement& s : batch) execute(s.sql, s.binds);
  }
  // Runs one statement and keeps at most `limit` of its rows.
  virtual std::vector<Row> fetch(std::string_view sql, const Binds& binds, std::size_t limit) = 0;

  // A row cursor: at most one is open at a time; other calls wait until it is closed.
  virtual void open_cursor(std::string_view sql, const Binds& binds) = 0;
  // Appends up to `max` further rows; false once the cursor has no more rows.
  virtual bool cursor_next(std::size_t max, std::vector<Row>& out) = 0;
  virtual void close_cursor() = 0;

  // `writes`: the transaction may write, so SQLite takes the write lock at once (waiting out
  // the busy timeout there), since a deferred transaction that has read cannot wait for it later.
  virtual void begin(bool writes) = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;

  virtual bool in_transaction() const = 0;

  // Fails when the connection cannot serve a new user (gone, or left inside a transaction).
  virtual void ping() = 0;

  virtual bool broken() const = 0;

  // What stops the statement running now on this connection. Unlike everything else here it
  // may be called from any thread, but only while a call of this driver is running (which
  // keeps the connection open); empty when the engine cannot do it.
  virtual std::function<void()> statement_stopper() = 0;

  // Copies the database as one read snapshot, page by page, into the empty file at `path`,
  // which is then a database of its own with a rollback journal. The snapshot is held only for
  // the copy, whose pages are on the disk when it returns (not its metadata: it is scratch).
  // SQLite only.
  virtual void copy_into(const std::string& path) {
    (void)path;
    throw DbError(DbErrorKind::other, "a page copy is made only of a SQLite database");
  }

  // What the result of the last call waits for before it may be relied on: the log sync of
  // the commits it made or may have read (SQLite with its pool's log syncer running); empty
  // elsewhere.
  virtual SyncMark sync_mark() { return {}; }
};

// What a connection URL names: the engine and what its driver needs to connect.
struct Target {
  Engine engine;
  std::string location;  // SQLite: the decoded file path; PostgreSQL: the URL itself
  int sqlite_flags = 0;
};

// Parses a connection URL: "sqlite:<percent-encoded path>?mode=ro|rw|rwc" or a PostgreSQL URL.
// A refused PostgreSQL URL is reported by the part at fault ("... in the password"), never by
// its text, which may hold the password. A URL that libpq takes is refused too when libpq
// would read a piece of an unescaped password as the host or the port: more than one "@"
// before the database name, a host holding "@", or a port that is not a number.
Target parse_url(std::string_view url);

// `message`, an error of the connect to the PostgreSQL URL `url` (one parse_url took), with
// each quoted value or word of it that holds a piece of the URL's password (any 4 characters
// of it, as written or decoded) replaced by the name of the part libpq read it from. A piece
// that is left, spanning a quote, withholds the whole message.
std::string without_password(std::string_view message, const std::string& url);

// Logs a statement that took a second or more (WARN, target "velnor_sql"). The text holds no
// values: they travel as binds.
void note_statement_time(std::string_view sql, std::chrono::steady_clock::time_point started);

// The threads that make one pool's PostgreSQL connections. A blocking connect cannot be
// stopped: one whose caller gave up runs on until libpq ends it, and keeps its slot until then,
// so that no more than `slots` ever run at once. A thread that has ended is joined when the
// next starts or by join_ended; those still running when this goes are detached, and touch
// nothing of it. Thread-safe.
class ConnectThreads {
 public:
  explicit ConnectThreads(std::size_t slots);
  ~ConnectThreads();
  ConnectThreads(const ConnectThreads&) = delete;
  ConnectThreads& operator=(const ConnectThreads&) = delete;

  // Runs `attempt` on a thread of its own once a slot is free; false when none is by
  // `deadline`. The slot is free again when `attempt` has returned.
  bool start(std::function<void()> attempt, std::chrono::steady_clock::time_point deadline);
  // Joins the threads that have ended; calls at once all return once those are joined.
  void join_ended();

 private:
  // Shared with the threads, which may outlive this.
  struct Slots {
    explicit Slots(std::size_t n) : free(n) {}
    void release();
    std::mutex mu;
    std::condition_variable freed;
    std::size_t free;
  };
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  std::shared_ptr<Slots> slots_;
  std::mutex join_mu_;  // held by join_ended while it joins
  std::mutex mu_;
  std::list<Running> running_;
};

class Checkpointer;
// Every connection of one pool reports its commits to the pool's `checkpointer`, and joins the
// pool's `syncer` once that runs.
std::unique_ptr<Driver> connect_sqlite(const Target& target,
                                       std::shared_ptr<Checkpointer> checkpointer,
                                       std::shared_ptr<LogSyncer> syncer);
// libpq's blocking connect, run on one of `threads`; gives up at `deadline` with DbError
// pool_timeout, whatever the URL sets.
std::unique_ptr<Driver> connect_postgres(const Target& target,
                                         std::chrono::steady_clock::time_point deadline,
                                         ConnectThreads& threads);

}  // namespace velnor::db::detail
