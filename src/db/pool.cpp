#include "db/pool.h"

#include <boost/asio/this_coro.hpp>

#include <cassert>

#include "db/pool_state.h"

namespace velnor::db {

namespace {

using detail::Done;
using detail::Driver;
using detail::open_driver;
using detail::run_on;

constexpr std::size_t kStreamBatch = 64;

struct Batch {
  std::vector<Row> rows;
  bool more = false;
};

DbError stream_busy_error() {
  return DbError(DbErrorKind::other, "a row stream is open on this connection");
}

}  // namespace

// Jobs are named before they are awaited: g++ 12 destroys the captures of a closure twice
// when the closure is a temporary inside a co_await expression.

// RowStream

RowStream::RowStream(RowStream&& other) noexcept
    : link_(std::exchange(other.link_, nullptr)),
      buffer_(std::move(other.buffer_)),
      more_(other.more_) {}

RowStream::~RowStream() {
  if (link_ == nullptr) return;
  link_->worker->post([](std::unique_ptr<Driver>& d) {
    if (d) d->close_cursor();
  });
  link_->stream_open = false;
}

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
Connection::Connection(Connection&&) noexcept = default;

Connection::Connection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Link> link,
                       std::unique_ptr<detail::Permit> permit)
    : pool_(std::move(pool)), link_(std::move(link)), permit_(std::move(permit)) {}

Connection::~Connection() {
  if (!link_) return;
  assert(!link_->stream_open && "a RowStream outlived its connection");
  pool_->release(std::move(link_));
}

detail::Link& Connection::link() {
  if (!link_) throw DbError(DbErrorKind::other, "connection is closed");
  if (link_->stream_open) throw stream_busy_error();
  return *link_;
}

asio::awaitable<std::uint64_t> Connection::run_execute(std::string sql, Binds binds) {
  auto job = [sql = std::move(sql), binds = std::move(binds)](std::unique_ptr<Driver>& d) {
    return open_driver(d).execute(sql, binds);
  };
  co_return co_await run_on<std::uint64_t>(link(), std::move(job));
}

asio::awaitable<std::vector<Row>> Connection::run_fetch_all(std::string sql, Binds binds) {
  auto job = [sql = std::move(sql), binds = std::move(binds)](std::unique_ptr<Driver>& d) {
    return open_driver(d).fetch(sql, binds, SIZE_MAX);
  };
  co_return co_await run_on<std::vector<Row>>(link(), std::move(job));
}

asio::awaitable<std::optional<Row>> Connection::run_fetch_optional(std::string sql, Binds binds) {
  auto job = [sql = std::move(sql), binds = std::move(binds)](std::unique_ptr<Driver>& d) {
    return open_driver(d).fetch(sql, binds, 1);
  };
  auto rows = co_await run_on<std::vector<Row>>(link(), std::move(job));
  if (rows.empty()) co_return std::nullopt;
  co_return std::move(rows.front());
}

asio::awaitable<Row> Connection::run_fetch_one(std::string sql, Binds binds) {
  auto row = co_await run_fetch_optional(std::move(sql), std::move(binds));
  if (!row) throw no_row_error();
  co_return std::move(*row);
}

asio::awaitable<RowStream> Connection::run_fetch_stream(std::string sql, Binds binds) {
  detail::Link& l = link();
  auto job = [sql = std::move(sql), binds = std::move(binds)](std::unique_ptr<Driver>& d) {
    open_driver(d).open_cursor(sql, binds);
    return Done{};
  };
  co_await run_on<Done>(l, std::move(job));
  l.stream_open = true;
  co_return RowStream(&l);
}

// Transaction

Transaction::Transaction(Connection conn) : conn_(std::move(conn)) {}

Transaction::~Transaction() {
  if (!conn_ || !conn_->link_) return;
  conn_->link_->worker->post([](std::unique_ptr<Driver>& d) {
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

asio::awaitable<std::uint64_t> Transaction::run_execute(std::string sql, Binds binds) {
  return conn().run_execute(std::move(sql), std::move(binds));
}

asio::awaitable<Row> Transaction::run_fetch_one(std::string sql, Binds binds) {
  return conn().run_fetch_one(std::move(sql), std::move(binds));
}

asio::awaitable<std::optional<Row>> Transaction::run_fetch_optional(std::string sql, Binds binds) {
  return conn().run_fetch_optional(std::move(sql), std::move(binds));
}

asio::awaitable<std::vector<Row>> Transaction::run_fetch_all(std::string sql, Binds binds) {
  return conn().run_fetch_all(std::move(sql), std::move(binds));
}

asio::awaitable<void> Transaction::commit() {
  auto job = [](std::unique_ptr<Driver>& d) {
    open_driver(d).commit();
    return Done{};
  };
  co_await run_on<Done>(conn().link(), std::move(job));
  conn_.reset();
}

asio::awaitable<void> Transaction::rollback() {
  auto job = [](std::unique_ptr<Driver>& d) {
    open_driver(d).rollback();
    return Done{};
  };
  co_await run_on<Done>(conn().link(), std::move(job));
  conn_.reset();
}

// DbPool

asio::awaitable<DbPool> DbPool::open(PoolOptions options) {
  detail::Target target = detail::parse_url(options.url);
  auto state = std::make_shared<detail::PoolState>(std::move(options), std::move(target),
                                                   co_await asio::this_coro::executor);
  state->start_reaper();
  { Connection first = co_await state->acquire(); }
  co_return DbPool(std::move(state));
}

detail::PoolState& DbPool::state() const {
  if (!state_) throw DbError(DbErrorKind::other, "pool is not open");
  return *state_;
}

asio::awaitable<Connection> DbPool::acquire() { co_return co_await state().acquire(); }

asio::awaitable<Transaction> DbPool::begin() {
  co_return Transaction(co_await state().acquire(true));
}

asio::awaitable<std::uint64_t> DbPool::run_execute(std::string sql, Binds binds) {
  Connection conn = co_await acquire();
  co_return co_await conn.run_execute(std::move(sql), std::move(binds));
}

asio::awaitable<Row> DbPool::run_fetch_one(std::string sql, Binds binds) {
  Connection conn = co_await acquire();
  co_return co_await conn.run_fetch_one(std::move(sql), std::move(binds));
}

asio::awaitable<std::optional<Row>> DbPool::run_fetch_optional(std::string sql, Binds binds) {
  Connection conn = co_await acquire();
  co_return co_await conn.run_fetch_optional(std::move(sql), std::move(binds));
}

asio::awaitable<std::vector<Row>> DbPool::run_fetch_all(std::string sql, Binds binds) {
  Connection conn = co_await acquire();
  co_return co_await conn.run_fetch_all(std::move(sql), std::move(binds));
}

asio::awaitable<void> DbPool::close() { co_await state().close(); }

}  // namespace velnor::db
