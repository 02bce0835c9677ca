/*
 * Runs every database call as a job, a closure over a Driver, on the worker of one connection's
 * link while the calling coroutine waits. A connection's first job can carry a ping with it, and
 * in a transaction the BEGIN too, all in one trip to the worker; if the ping fails, the connection
 * is replaced and the same job goes out again. Transactions therefore begin with their first call,
 * not when they are created. A connection returns to the pool when its Connection object goes, and
 * commits and pool-level statements wait for their sync mark only after that. An open RowStream
 * keeps its connection from other work.
 */
#include "db/pool.h"

#include <boost/asio/this_coro.hpp>

#include <cassert>

#include "common/log.h"

#include "db/pool_state.h"

namespace velnor::db {

namespace {

using detail::Done;
using detail::Driver;
using detail::open_driver;
using detail::run_on;
using detail::SyncMark;

// Rows asked for per trip to the worker. Over PgDriver a result of 130 rows takes three trips: 64,
// 64, then 2 with the end of the cursor.
constexpr std::size_t kStreamBatch = 64;

struct Batch {
  std::vector<Row> rows;
  // False once the cursor has reached its end; the last batch may still bring rows.
  bool more = false;
};

DbError stream_busy_error() {
  return DbError(DbErrorKind::other, "a row stream is open on this connection");
}

// The first trip on a connection: its test, then the prologue (a BEGIN) and the job. A failed
// test comes back as `stale` (the connection is replaced), anything later as `error`.
template <class R>
struct FirstTrip {
  // The message of the failed test. When it is set, neither the prologue nor the job has run.
  std::optional<std::string> stale;
  // Stays true when the job fails after the BEGIN, which tells the transaction that it has
  // something to roll back.
  bool prologue_done = false;
  // Without `stale`, either this or `error` is set. An optional cannot hold void, so jobs without
  // a result return Done.
  std::optional<R> value;
  std::exception_ptr error;
};

// The closure owns the text and the binds, since it runs on the worker and may outlast a caller
// whose wait was cancelled.
auto execute_job(std::string sql, Binds binds) {
  return [sql = std::move(sql), binds = std::move(binds)](Driver& d) { return d.execute(sql, binds); };
}

// The limit bounds the rows handed back, not the work: PgDriver::fetch runs the statement in full,
// so an INSERT with RETURNING that adds five rows still adds five under a limit of 1.
auto fetch_job(std::string sql, Binds binds, std::size_t limit) {
  return [sql = std::move(sql), binds = std::move(binds), limit](Driver& d) {
    return d.fetch(sql, binds, limit);
  };
}

auto cursor_job(std::string sql, Binds binds) {
  return [sql = std::move(sql), binds = std::move(binds)](Driver& d) {
    d.open_cursor(sql, binds);
    return Done{};
  };
}

// A statement's result with what it waits for before it may be relied on.
template <class R>
struct Marked {
  R value;
  SyncMark mark;
};

template <class R, class F>
auto marked(F job) {
  // Braced initializers are evaluated left to right, so the mark is read after the job has run, in
  // the same trip.
  return [job = std::move(job)](Driver& d) { return Marked<R>{job(d), d.sync_mark()}; };
}

std::optional<Row> first_of(std::vector<Row> rows) {
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

}  // namespace

// Jobs are named before they are awaited: g++ 12 destroys the captures of a closure twice
// when the closure is a temporary inside a co_await expression.

// Unit

std::uint64_t Unit::run_execute(std::string_view sql, const Binds& binds) {
  // A Unit exists only inside a job that is already on the worker, so its calls go straight to the
  // driver and block.
  return driver_.execute(sql, binds);
}

std::optional<Row> Unit::run_fetch_optional(std::string_view sql, const Binds& binds) {
  return first_of(driver_.fetch(sql, binds, 1));
}

// Further rows are dropped without an error; only an empty result throws.
Row Unit::run_fetch_one(std::string_view sql, const Binds& binds) {
  auto row = run_fetch_optional(sql, binds);
  if (!row) throw no_row_error();
  return std::move(*row);
}

// RowStream

RowStream::RowStream(RowStream&& other) noexcept
    : link_(std::exchange(other.link_, nullptr)),
      buffer_(std::move(other.buffer_)),
      more_(other.more_) {}

// A moved-from stream has no link and closes nothing. The close is queued, not awaited, yet the
// flag drops at once: this relies on the worker running jobs in the order they were posted, so
// that a later statement finds the cursor closed.
RowStream::~RowStream() {
  if (link_ == nullptr) return;
  link_->worker->post([](std::unique_ptr<Driver>& d) {
    if (d) d->close_cursor();
  });
  link_->stream_open = false;
}

// Makes at most one trip per call, and only when the buffer is empty. A driver that returned true
// without adding a row would make the stream look ended.
asio::awaitable<std::optional<Row>> RowStream::next() {
  if (buffer_.empty() && more_) {
    assert(link_ != nullptr);
    auto job = [](std::unique_ptr<Driver>& d) {
      Batch b;
      b.more = open_driver(d).cursor_next(kStreamBatch, b.rows);
      return b;
    };
    Batch batch = co_await run_on<Batch>(*link_, std::move(job));
    more_ = batch.more;
    for (auto& row : batch.rows) buffer_.push_back(std::move(row));
  }
  if (buffer_.empty()) co_return std::nullopt;
  Row row = std::move(buffer_.front());
  buffer_.pop_front();
  co_return row;
}

// Connection

Connection::Connection() = default;
// The moved-from connection has no link, so its destructor releases nothing. The Link itself stays
// where it is on the heap, which keeps a RowStream's pointer to it valid.
Connection::Connection(Connection&&) noexcept = default;

Connection::Connection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Link> link,
                       common::Permit permit)
    : pool_(std::move(pool)), link_(std::move(link)), permit_(std::move(permit)) {}

Connection::~Connection() {
  if (!link_) return;
  assert(!link_->stream_open && "a RowStream outlived its connection");
  pool_->release(std::move(link_), std::move(permit_));
}

// Every job passes through here before it is queued, so a second statement fails on the caller's
// side and never reaches a driver whose cursor is open.
detail::Link& Connection::link() {
  if (!link_) throw DbError(DbErrorKind::other, "connection is closed");
  if (link_->stream_open) throw stream_busy_error();
  return *link_;
}

template <class R, class F>
asio::awaitable<R> Connection::call(F job) {
  if (test_by_) {
    // There is no prologue here, so the flag is only a place for tested_call to write to.
    bool tested = false;
    co_return co_await tested_call<R>(std::move(job), [](Driver&) {}, tested, *test_by_);
  }
  auto on_worker = [job = std::move(job)](std::unique_ptr<Driver>& d) { return job(open_driver(d)); };
  co_return co_await run_on<R>(link(), std::move(on_worker));
}

// Each round ends in a result, an exception or another connection. The job runs only after a ping
// has succeeded, so a retry cannot run a write twice: with two stale connections before a good
// one, it runs once.
template <class R, class F, class P>
asio::awaitable<R> Connection::tested_call(F job, P prologue, bool& prologue_done,
                                           std::chrono::steady_clock::time_point deadline) {
  // Shared with the worker's copy of the trip: a stale connection hands it back for the
  // replacement, and a trip whose waiter was cancelled still owns what it runs.
  auto shared = std::make_shared<F>(std::move(job));
  for (;;) {
    auto first = [shared, prologue](std::unique_ptr<Driver>& d) {
      FirstTrip<R> out;
      try {
        // PgDriver's ping also fails on a connection left inside a transaction, so one whose
        // rollback failed is replaced here.
        open_driver(d).ping();
      } catch (const DbError& e) {
        out.stale = e.what();
        return out;
      }
      try {
        prologue(*d);
        out.prologue_done = true;
        out.value.emplace((*shared)(*d));
      } catch (...) {
        // Carried back as data, not thrown, so that `prologue_done` reaches the caller along with
        // the error.
        out.error = std::current_exception();
      }
      return out;
    };
    // link() is called anew each round because replace() may have given this Connection another
    // link.
    FirstTrip<R> trip = co_await run_on<FirstTrip<R>>(link(), std::move(first));
    if (trip.stale) {
      common::log::warn("velnor_sql", "discarding a connection that failed its test",
                        {{"error", *trip.stale}});
      co_await pool_->replace(*this, deadline);
      continue;
    }
    // The connection passed its test even if the job failed, so later calls skip it.
    test_by_.reset();
    // Must come before the rethrow. If the BEGIN succeeds and the first INSERT fails, the
    // transaction has to know it is open; if the BEGIN itself fails, the flag stays false and the
    // next call tests and begins again.
    prologue_done = trip.prologue_done;
    if (trip.error) std::rethrow_exception(trip.error);
    co_return std::move(*trip.value);
  }
}

asio::awaitable<std::uint64_t> Connection::run_execute(std::string sql, Binds binds) {
  auto job = execute_job(std::move(sql), std::move(binds));
  co_return co_await call<std::uint64_t>(std::move(job));
}

asio::awaitable<std::vector<Row>> Connection::run_fetch_all(std::string sql, Binds binds) {
  auto job = fetch_job(std::move(sql), std::move(binds), SIZE_MAX);
  co_return co_await call<std::vector<Row>>(std::move(job));
}

asio::awaitable<std::optional<Row>> Connection::run_fetch_optional(std::string sql, Binds binds) {
  auto job = fetch_job(std::move(sql), std::move(binds), 1);
  auto rows = co_await call<std::vector<Row>>(std::move(job));
  co_return first_of(std::move(rows));
}

asio::awaitable<Row> Connection::run_fetch_one(std::string sql, Binds binds) {
  auto row = co_await run_fetch_optional(std::move(sql), std::move(binds));
  if (!row) throw no_row_error();
  co_return std::move(*row);
}

asio::awaitable<RowStream> Connection::run_fetch_stream(std::string sql, Binds binds) {
  auto job = cursor_job(std::move(sql), std::move(binds));
  co_await call<Done>(std::move(job));
  // Read after the trip: the first trip may have moved to a replacement connection.
  detail::Link& l = link();
  // Set only once the cursor is open: a failed open throws earlier and leaves the connection
  // usable.
  l.stream_open = true;
  co_return RowStream(&l);
}

// Transaction

Transaction::Transaction(Connection conn, bool writes, std::chrono::steady_clock::time_point deadline)
    : conn_(std::move(conn)), writes_(writes), deadline_(deadline) {}

// Moving from an optional leaves it engaged around an empty Connection, hence the second test. The
// rollback is posted before the members are destroyed, so it is queued before the connection goes
// back to the pool.
Transaction::~Transaction() {
  if (!conn_ || !conn_->link_) return;
  conn_->link_->worker->post([](std::unique_ptr<Driver>& d) {
    // Asked on the worker, where the driver's state is current: a transaction that never began, or
    // whose COMMIT the server answered with a rollback, needs nothing.
    if (!d || !d->in_transaction()) return;
    try {
      d->rollback();
    } catch (const DbError&) {
      // Still inside the transaction: the test before the next hand-out discards it.
    }
  });
}

Connection& Transaction::conn() {
  if (!conn_) throw DbError(DbErrorKind::other, "transaction has already ended");
  return *conn_;
}

// The first call takes the BEGIN along and sets `begun_` by reference; later calls go straight
// through.
template <class R, class F>
asio::awaitable<R> Transaction::call(F job) {
  Connection& c = conn();
  if (begun_) co_return co_await c.call<R>(std::move(job));
  auto begin = [writes = writes_](Driver& d) { d.begin(writes); };
  co_return co_await c.tested_call<R>(std::move(job), begin, begun_, deadline_);
}

asio::awaitable<std::uint64_t> Transaction::run_execute(std::string sql, Binds binds) {
  auto job = execute_job(std::move(sql), std::move(binds));
  co_return co_await call<std::uint64_t>(std::move(job));
}

asio::awaitable<void> Transaction::execute_batch(std::vector<BatchStatement> batch) {
  auto job = [batch = std::move(batch)](Driver& d) {
    d.execute_batch(batch);
    return Done{};
  };
  co_await call<Done>(std::move(job));
}

// The whole unit costs one trip and runs on the worker's thread, so what it captures must be
// usable there. An exception from it does not roll back here: that is left to rollback() or the
// destructor.
asio::awaitable<void> Transaction::run_unit(std::function<void(Unit&)> unit) {
  auto job = [unit = std::move(unit)](Driver& d) {
    Unit u(d);
    unit(u);
    return Done{};
  };
  co_await call<Done>(std::move(job));
}

asio::awaitable<std::vector<Row>> Transaction::run_fetch_all(std::string sql, Binds binds) {
  auto job = fetch_job(std::move(sql), std::move(binds), SIZE_MAX);
  co_return co_await call<std::vector<Row>>(std::move(job));
}

asio::awaitable<std::optional<Row>> Transaction::run_fetch_optional(std::string sql, Binds binds) {
  auto job = fetch_job(std::move(sql), std::move(binds), 1);
  auto rows = co_await call<std::vector<Row>>(std::move(job));
  co_return first_of(std::move(rows));
}

asio::awaitable<Row> Transaction::run_fetch_one(std::string sql, Binds binds) {
  auto row = co_await run_fetch_optional(std::move(sql), std::move(binds));
  if (!row) throw no_row_error();
  co_return std::move(*row);
}

asio::awaitable<RowStream> Transaction::run_fetch_stream(std::string sql, Binds binds) {
  auto job = cursor_job(std::move(sql), std::move(binds));
  co_await call<Done>(std::move(job));
  // Read after the trip: the first trip may have moved to a replacement connection.
  detail::Link& l = conn().link();
  l.stream_open = true;
  co_return RowStream(&l);
}

// Without a begun transaction nothing is sent and the connection is just given back. After an end
// `conn_` is empty, so a second commit or rollback throws.
asio::awaitable<void> Transaction::end(bool commit) {
  if (!begun_) {
    conn();  // fails when already ended
    conn_.reset();
    co_return;
  }
  auto job = [commit](Driver& d) {
    commit ? d.commit() : d.rollback();
    return d.sync_mark();
  };
  // If this throws, `conn_` is still held, so the caller can roll back or leave it to the
  // destructor.
  SyncMark mark = co_await conn().call<SyncMark>(std::move(job));
  // The connection goes back before the wait: the next holder's work runs while the log syncs.
  const std::shared_ptr<detail::PoolState> pool = conn_->pool_;
  // The pool pointer is copied first because this destroys the Connection that held it.
  conn_.reset();
  co_await pool->synced(std::move(mark));
}

asio::awaitable<void> Transaction::commit() { co_await end(true); }

asio::awaitable<void> Transaction::rollback() { co_await end(false); }

// DbPool

asio::awaitable<DbPool> DbPool::open(PoolOptions options) {
  // Parsed before `options` is moved away, and before any pool state exists that a bad URL would
  // have to tear down.
  detail::Target target = detail::parse_url(options.url);
  auto state = std::make_shared<detail::PoolState>(std::move(options), std::move(target),
                                                   co_await asio::this_coro::executor);
  state->start_reaper();
  std::exception_ptr failure;
  try {
    // Opened only to prove that the database can be reached; it goes back to the pool at the
    // closing brace.
    Connection first = co_await state->acquire(true, state->deadline());
  } catch (...) {
    // A handler cannot contain co_await, so the error is kept until the pool has been closed.
    failure = std::current_exception();
  }
  if (failure) {
    // The workers started for the first connection end and are joined before the runtime
    // they deliver to can go.
    co_await state->close();
    std::rethrow_exception(failure);
  }
  co_return DbPool(std::move(state));
}

detail::PoolState& DbPool::state() const {
  if (!state_) throw DbError(DbErrorKind::other, "pool is not open");
  return *state_;
}

asio::awaitable<Connection> DbPool::acquire() {
  co_return co_await state().acquire(true, state().deadline());
}

asio::awaitable<Transaction> DbPool::begin() {
  // One fixed point in time bounds both the wait for a connection and any replacement on the first
  // call, however late that call comes.
  const auto deadline = state().deadline();
  co_return Transaction(co_await state().acquire(false, deadline), true, deadline);
}

// Differs from begin() only in the flag passed to Driver::begin, which PgDriver ignores.
asio::awaitable<Transaction> DbPool::begin_read() {
  const auto deadline = state().deadline();
  co_return Transaction(co_await state().acquire(false, deadline), false, deadline);
}

template <class R, class F>
asio::awaitable<R> DbPool::statement(F job) {
  // Outlives the inner scope, whose end returns the connection. If the job throws, the connection
  // still goes back and the wait for the sync is skipped.
  std::optional<Marked<R>> done;
  {
    Connection conn = co_await acquire();
    auto with_mark = marked<R>(std::move(job));
    done.emplace(co_await conn.call<Marked<R>>(std::move(with_mark)));
  }
  // The connection is back: the next holder's work runs while the log syncs.
  co_await state().synced(std::move(done->mark));
  // Handed over only after the wait: if that throws, the caller gets no value although the
  // statement has run.
  co_return std::move(done->value);
}

asio::awaitable<std::uint64_t> DbPool::run_execute(std::string sql, Binds binds) {
  auto job = execute_job(std::move(sql), std::move(binds));
  co_return co_await statement<std::uint64_t>(std::move(job));
}

asio::awaitable<Row> DbPool::run_fetch_one(std::string sql, Binds binds) {
  auto row = co_await run_fetch_optional(std::move(sql), std::move(binds));
  if (!row) throw no_row_error();
  co_return std::move(*row);
}

asio::awaitable<std::optional<Row>> DbPool::run_fetch_optional(std::string sql, Binds binds) {
  auto job = fetch_job(std::move(sql), std::move(binds), 1);
  auto rows = co_await statement<std::vector<Row>>(std::move(job));
  co_return first_of(std::move(rows));
}

asio::awaitable<std::vector<Row>> DbPool::run_fetch_all(std::string sql, Binds binds) {
  auto job = fetch_job(std::move(sql), std::move(binds), SIZE_MAX);
  co_return co_await statement<std::vector<Row>>(std::move(job));
}

asio::awaitable<void> DbPool::copy_into(std::filesystem::path file) {
  auto job = [path = file.string()](Driver& d) {
    d.copy_into(path);
    return Done{};
  };
  co_await statement<Done>(std::move(job));
}

// An asio awaitable starts when awaited, so on a moved-from pool the error comes from the
// co_await; the plain functions below throw at the call.
asio::awaitable<void> DbPool::close() { co_await state().close(); }

asio::awaitable<void> DbPool::copy_log_apart() { co_await state().copy_log_apart(); }

void DbPool::sync_log_apart() { state().sync_log_apart(); }

void DbPool::on_sync_failure(std::function<void()> handler) {
  state().on_sync_failure(std::move(handler));
}

std::size_t DbPool::sync_waiters() const { return state().sync_waiters(); }

}  // namespace velnor::db
