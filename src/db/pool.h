// DbPool: one connection pool over SQLite or PostgreSQL, and what a task holds of it.
//
// The engine is fixed by the connection URL. Every open connection owns a worker thread that
// runs its blocking calls; each operation below is an awaitable that hands the call to that
// thread and resumes the awaiting coroutine on its own executor, so no runtime thread ever
// blocks on the database. The pool hands connections out fairly (waiters in arrival order),
// waits at most `acquire_timeout` for one (DbError pool_timeout), tests each with its first
// statement, in the same trip to the worker (a broken one is closed and another idle or new
// one tried, within the same timeout),
// closes connections that reached `max_lifetime` or sat idle for `idle_timeout`, and keeps
// none open when idle (minimum 0). A coroutine cancelled while it waits for a connection
// takes none; one cancelled while its statement runs stops that statement (PostgreSQL's
// cancel request, SQLite's interrupt). A connection given back rejoins the pool only once
// the work its holder left behind (the running statement, the queued ROLLBACK) has finished.
//
// SQL texts use `$1..$n` for their binds on both engines. DbPool is a shared handle: copies
// share one pool, usable from any thread. Connection, Transaction and RowStream belong to one
// task at a time (not thread-safe); a RowStream must end before its connection is used again
// or released.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/semaphore.h"
#include "db/row.h"

namespace velnor::db {

namespace asio = boost::asio;

namespace detail {
class Driver;
class PoolState;
struct Link;
}  // namespace detail

class Connection;
class Transaction;

// Binds built in place: a text passed as an rvalue is moved into its Bind, never copied (an
// uploaded bundle body is tens of megabytes).
template <class... A>
Binds make_binds(A&&... binds) {
  Binds out;
  out.reserve(sizeof...(A));
  (out.emplace_back(std::forward<A>(binds)), ...);
  return out;
}

// The statement calls shared by DbPool, Connection and Transaction. Binds are passed as
// arguments after the SQL text (`execute("... WHERE id=$1", id)`), each converted to a Bind:
// g++ 12 cannot compile a braced list inside a co_await expression.
template <class Self>
class Statements {
 public:
  // The number of rows the statement changed.
  template <class... A>
    requires(std::constructible_from<Bind, A> && ...)
  asio::awaitable<std::uint64_t> execute(std::string sql, A&&... binds) {
    return self().run_execute(std::move(sql), make_binds(std::forward<A>(binds)...));
  }
  // The first row; DbError no_row when there is none.
  template <class... A>
    requires(std::constructible_from<Bind, A> && ...)
  asio::awaitable<Row> fetch_one(std::string sql, A&&... binds) {
    return self().run_fetch_one(std::move(sql), make_binds(std::forward<A>(binds)...));
  }
  template <class... A>
    requires(std::constructible_from<Bind, A> && ...)
  asio::awaitable<std::optional<Row>> fetch_optional(std::string sql, A&&... binds) {
    return self().run_fetch_optional(std::move(sql), make_binds(std::forward<A>(binds)...));
  }
  template <class... A>
    requires(std::constructible_from<Bind, A> && ...)
  asio::awaitable<std::vector<Row>> fetch_all(std::string sql, A&&... binds) {
    return self().run_fetch_all(std::move(sql), make_binds(std::forward<A>(binds)...));
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// Rows of one query, fetched from the engine in small batches as they are consumed, so a
// whole table is never held in memory.
class RowStream {
 public:
  RowStream() = default;  // an empty stream (coroutine plumbing needs one)
  RowStream(RowStream&& other) noexcept;
  RowStream& operator=(RowStream&&) = delete;
  ~RowStream();  // closes the engine's cursor (queued before the connection's next call)

  // The next row, or nullopt after the last.
  asio::awaitable<std::optional<Row>> next();

 private:
  friend class Connection;
  friend class Transaction;
  explicit RowStream(detail::Link* link) : link_(link), more_(true) {}

  detail::Link* link_ = nullptr;
  std::deque<Row> buffer_;
  bool more_ = false;
};

// A connection taken from the pool; it goes back when this is destroyed.
class Connection : public Statements<Connection> {
 public:
  Connection();  // holds nothing; every call fails
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  // Only one stream may be open on a connection; no other call may run while it is.
  template <class... A>
    requires(std::constructible_from<Bind, const A&> && ...)
  asio::awaitable<RowStream> fetch_stream(std::string sql, const A&... binds) {
    return run_fetch_stream(std::move(sql), Binds{Bind(binds)...});
  }

 private:
  friend class Statements<Connection>;
  friend class detail::PoolState;
  friend class Transaction;
  friend class DbPool;
  Connection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Link> link,
             common::Permit permit);
  detail::Link& link();
  // Runs `job` (Driver& -> R) on the connection's worker.
  template <class R, class F>
  asio::awaitable<R> call(F job);
  // Runs `prologue` then `job` (both Driver&) in one trip after the connection's test,
  // replacing the connection (before `deadline`) and trying again while the test fails.
  // `prologue_done` tells whether the prologue went through, even when `job` then failed.
  template <class R, class F, class P>
  asio::awaitable<R> tested_call(F job, P prologue, bool& prologue_done,
                                 std::chrono::steady_clock::time_point deadline);
  asio::awaitable<std::uint64_t> run_execute(std::string sql, Binds binds);
  asio::awaitable<Row> run_fetch_one(std::string sql, Binds binds);
  asio::awaitable<std::optional<Row>> run_fetch_optional(std::string sql, Binds binds);
  asio::awaitable<std::vector<Row>> run_fetch_all(std::string sql, Binds binds);
  asio::awaitable<RowStream> run_fetch_stream(std::string sql, Binds binds);

  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<detail::Link> link_;
  common::Permit permit_;
  // Set until the first call has tested the connection: the deadline for a replacement.
  std::optional<std::chrono::steady_clock::time_point> test_by_;
};

// The statements of a transaction run as one unit on its connection's worker thread
// (Transaction::run): each call runs its statement at once and returns, nothing suspends, and
// the coroutine that waits for the unit is woken once, at its end. Valid only inside the
// function the unit was handed to.
class Unit {
 public:
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  template <class... A>
    requires(std::constructible_from<Bind, A> && ...)
  std::uint64_t execute(std::string_view sql, A&&... binds) {
    return run_execute(sql, make_binds(std::forward<A>(binds)...));
  }
  // The first row; DbError no_row when there is none.
  template <class... A>
    requires(std::constructible_from<Bind, A> && ...)
  Row fetch_one(std::string_view sql, A&&... binds) {
    return run_fetch_one(sql, make_binds(std::forward<A>(binds)...));
  }
  template <class... A>
    requires(std::constructible_from<Bind, A> && ...)
  std::optional<Row> fetch_optional(std::string_view sql, A&&... binds) {
    return run_fetch_optional(sql, make_binds(std::forward<A>(binds)...));
  }

 private:
  friend class Transaction;
  explicit Unit(detail::Driver& driver) : driver_(driver) {}
  std::uint64_t run_execute(std::string_view sql, const Binds& binds);
  Row run_fetch_one(std::string_view sql, const Binds& binds);
  std::optional<Row> run_fetch_optional(std::string_view sql, const Binds& binds);

  detail::Driver& driver_;
};

// A transaction on one pooled connection. Destroyed without commit (an error, a cancelled
// request), it queues a ROLLBACK on its connection before the connection can be handed out
// again.
//
// The connection's test and the BEGIN travel with the first statement, in one trip to the
// worker; a connection that fails the test there is closed and replaced by another idle one or
// a new one (within the acquire timeout of the begin) and the statement runs on the
// replacement. A transaction that ran no statement sends nothing to commit or roll back.
class Transaction : public Statements<Transaction> {
 public:
  Transaction() = default;  // already ended
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  template <class... A>
    requires(std::constructible_from<Bind, const A&> && ...)
  asio::awaitable<RowStream> fetch_stream(std::string sql, const A&... binds) {
    return run_fetch_stream(std::move(sql), Binds{Bind(binds)...});
  }

  // Runs the statements in order in one trip to the connection's worker, as many awaited
  // `execute` calls would (the first failure ends the batch and is thrown as it came), without
  // a wake-up of the worker and of the caller per statement.
  asio::awaitable<void> execute_batch(std::vector<BatchStatement> batch);

  // Runs `f(Unit&)` in one trip to the connection's worker, as its statements awaited one by
  // one would run, and returns what it returns; what it throws is thrown here. `f` runs on the
  // worker thread and must own what it uses: a unit whose waiter gave up still runs to its end.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, Unit&>> run(F f) {
    using R = std::invoke_result_t<F&, Unit&>;
    auto out = std::make_shared<std::optional<R>>();
    std::function<void(Unit&)> unit = [f = std::move(f), out](Unit& u) mutable {
      out->emplace(f(u));
    };
    co_await run_unit(std::move(unit));
    co_return std::move(**out);
  }

  // Ends the transaction; afterwards every call fails. A failed commit leaves it open, to be
  // rolled back when it is dropped. Both wait for the log's sync (DbPool::sync_log_apart): a
  // rollback's covers what the transaction read, so that an answer built on those rows (a
  // refusal) tells nothing that a power cut could take back.
  asio::awaitable<void> commit();
  asio::awaitable<void> rollback();

 private:
  friend class Statements<Transaction>;
  friend class DbPool;
  Transaction(Connection conn, bool writes, std::chrono::steady_clock::time_point deadline);
  Connection& conn();
  // Runs `job` (Driver& -> R) on the connection, preceded by the test and BEGIN until a
  // BEGIN has gone through.
  template <class R, class F>
  asio::awaitable<R> call(F job);
  asio::awaitable<void> end(bool commit);
  asio::awaitable<void> run_unit(std::function<void(Unit&)> unit);
  asio::awaitable<std::uint64_t> run_execute(std::string sql, Binds binds);
  asio::awaitable<Row> run_fetch_one(std::string sql, Binds binds);
  asio::awaitable<std::optional<Row>> run_fetch_optional(std::string sql, Binds binds);
  asio::awaitable<std::vector<Row>> run_fetch_all(std::string sql, Binds binds);
  asio::awaitable<RowStream> run_fetch_stream(std::string sql, Binds binds);

  std::optional<Connection> conn_;
  bool writes_ = true;
  bool begun_ = false;  // a BEGIN went through on the connection
  std::chrono::steady_clock::time_point deadline_;  // of the acquire, for a replacement
};

// Runs on every new connection before it is first handed out; a connection whose hook fails
// is closed and never handed out.
using AfterConnect = std::function<asio::awaitable<void>(Connection&)>;

struct PoolOptions {
  std::string url;  // "sqlite:<percent-encoded path>?mode=rwc", or a PostgreSQL URL
  std::size_t max_connections = 1;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  AfterConnect after_connect;
};

class DbPool : public Statements<DbPool> {
 public:
  DbPool() = default;  // not open: every call fails
  // Parses the URL, then opens one connection (running the hook) within the acquire timeout,
  // which starts after the parse; the pool is ready when this returns.
  static asio::awaitable<DbPool> open(PoolOptions options);

  // Waits (fairly, bounded by the acquire timeout) for a connection, tested with its first
  // call.
  asio::awaitable<Connection> acquire();
  // A transaction that may write. On SQLite it takes the database's write lock at its first
  // statement, waiting for it up to the busy timeout, and holds it to the end.
  asio::awaitable<Transaction> begin();
  // A transaction that only reads (a consistent snapshot, e.g. for a backup): on SQLite it
  // never takes the write lock, so writers of other connections go on meanwhile. A write in
  // it fails at once when another connection holds the write lock.
  asio::awaitable<Transaction> begin_read();

  // The statement calls of Statements each take a connection for the one statement.

  // On SQLite, copies the database as one read snapshot into the empty file `file` (created by
  // the caller), which is then a database of its own with a rollback journal. The snapshot is
  // held only while the pages are copied, and written back to the disk as they go (the copy is
  // scratch: no sync of its metadata). DbError on PostgreSQL.
  asio::awaitable<void> copy_into(std::filesystem::path file);

  // On SQLite, from now on the log is copied back into the database by a connection and a
  // thread of the pool's own, which no statement of the pool waits for, and `close` leaves the
  // log empty. For the pool that serves requests; until this is called (and in other pools) a
  // connection copies the log itself in the commit that passes SQLite's automatic checkpoint
  // size. Nothing on PostgreSQL.
  asio::awaitable<void> copy_log_apart();

  // On SQLite, from now on the pool's connections commit without a sync of their own, and a
  // thread of the pool's own syncs the log for every commit made while it synced before: a
  // commit (Transaction::commit or rollback, a statement outside a transaction) returns, and a
  // read returns its rows, only once a sync that began after it has completed. Statements
  // inside a transaction return as they run; a transaction dropped without commit waits for
  // nothing. For the pool that serves requests; other pools keep SQLite's sync per commit.
  // Nothing on PostgreSQL.
  void sync_log_apart();

  // On SQLite, what a failed sync of the log (sync_log_apart) or of the database file by the
  // checkpointer (copy_log_apart) ends in. The kernel reports a write-back error once, and
  // counts what it could not write as written, so no later sync tells what is on disk: the
  // failure is logged (ERROR, target "velnor_sql", with the file and the error), `handler` is
  // called once, on the thread that met the failure, and the pool answers nothing more: every
  // wait for a sync fails, and so does every later acquire, statement and commit. Its close
  // then leaves the log and the database as they lie (no copy, no truncation). The serving
  // process's handler ends it, so that its next start recovers from what the disk holds. Set
  // before either of the two above; failures of other pools stay the errors of their calls.
  void on_sync_failure(std::function<void()> handler);

  // On SQLite with the log synced apart, the calls waiting for a sync now; for tests and
  // status.
  std::size_t sync_waiters() const;

  // Hands out nothing more (waiters and later calls fail) and returns once every connection
  // is back and closed. Idempotent.
  asio::awaitable<void> close();

 private:
  friend class Statements<DbPool>;
  explicit DbPool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
  detail::PoolState& state() const;
  // Runs `job` on a connection of its own, which goes back before the wait for the log sync.
  template <class R, class F>
  asio::awaitable<R> statement(F job);
  asio::awaitable<std::uint64_t> run_execute(std::string sql, Binds binds);
  asio::awaitable<Row> run_fetch_one(std::string sql, Binds binds);
  asio::awaitable<std::optional<Row>> run_fetch_optional(std::string sql, Binds binds);
  asio::awaitable<std::vector<Row>> run_fetch_all(std::string sql, Binds binds);

  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace velnor::db
