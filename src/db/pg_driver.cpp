// The PostgreSQL driver: one libpq connection in blocking mode. Binds travel as text-format
// parameters typed text (25) or int8 (20); results arrive in text format and are decoded by
// their column type. Row cursors use libpq's single-row mode, so a result is never held whole.
// A batch of statements travels in libpq's pipeline mode, one round trip for the whole batch.
// Every transaction names its isolation level, READ COMMITTED, since a database or role may set
// another default: a statement outside a transaction travels between a BEGIN that names it and
// a COMMIT, the three in one pipeline, one round trip.
// Every statement goes as the unnamed statement, and the one session setting, the client
// encoding, is given at connect (poolers keep it per client): nothing of ours outlives a
// transaction on the server session, so the server may stand behind a proxy that pools
// transactions. libpq is reached through the table of db/pq_library.h, loaded by the first
// connection.
//
// The connection is made by libpq's blocking connect, which alone applies the URL's
// connect_timeout (to each address of each host) and walks the hosts as target_session_attrs
// and load_balance_hosts ask. It runs on a thread of its own, so that the caller's deadline
// bounds the open whatever the URL sets (see connect_postgres).
#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "db/driver.h"
#include "db/error.h"
#include "db/pq_library.h"

namespace velnor::db::detail {

namespace {

constexpr Oid kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
              kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042, kVarchar = 1043;

std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

DbErrorKind kind_of(std::string_view sqlstate) {
  if (sqlstate == "23505") return DbErrorKind::unique_violation;
  if (sqlstate == "23503") return DbErrorKind::foreign_key_violation;
  if (sqlstate == "55P03") return DbErrorKind::busy;
  return DbErrorKind::other;
}

struct ResultDeleter {
  decltype(Pq::PQclear) clear;
  void operator()(PGresult* r) const { clear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Parameter arrays for libpq; the integers' texts live in `storage`.
class Params {
 public:
  explicit Params(const Binds& binds) {
    storage_.reserve(binds.size());
    for (const auto& bind : binds) {
      if (const auto* s = std::get_if<std::string>(&bind.get())) {
        types_.push_back(kText);
        values_.push_back(s->c_str());
      } else {
        storage_.push_back(std::to_string(std::get<std::int64_t>(bind.get())));
        types_.push_back(kInt8);
        values_.push_back(storage_.back().c_str());
      }
    }
  }
  int count() const { return static_cast<int>(values_.size()); }
  const Oid* types() const { return types_.data(); }
  const char* const* values() const { return values_.data(); }

 private:
  std::vector<std::string> storage_;  // reserved up front: c_str() pointers stay valid
  std::vector<Oid> types_;
  std::vector<const char*> values_;
};

Value value_of(const Pq& pq, const PGresult* r, int row, int col) {
  if (pq.PQgetisnull(r, row, col)) return Null{};
  const char* text = pq.PQgetvalue(r, row, col);
  const int length = pq.PQgetlength(r, row, col);
  switch (pq.PQftype(r, col)) {
    case kInt2:
    case kInt4:
    case kInt8: {
      std::int64_t n = 0;
      std::from_chars(text, text + length, n);
      return n;
    }
    case kFloat4:
    case kFloat8:
      return std::strtod(text, nullptr);
    case kBool:
      return text[0] == 't';
    case kText:
    case kVarchar:
    case kBpchar:
    case kName:
    case kUnknown:
      return std::string(text, length);
    case kBytea:
      return Blob{std::string(text, length)};
    default:
      return Other{fmt::format("a value of type oid {}", pq.PQftype(r, col))};
  }
}

Columns columns_of(const Pq& pq, const PGresult* r) {
  auto names = std::make_shared<std::vector<std::string>>();
  const int n = pq.PQnfields(r);
  names->reserve(n);
  for (int i = 0; i < n; ++i) names->emplace_back(pq.PQfname(r, i));
  return names;
}

Row row_of(const Pq& pq, const PGresult* r, int row, const Columns& columns) {
  std::vector<Value> values;
  values.reserve(columns->size());
  for (int c = 0; c < static_cast<int>(columns->size()); ++c) {
    values.push_back(value_of(pq, r, row, c));
  }
  return Row(columns, std::move(values));
}

// One blocking connect, on a thread of its own. libpq's blocking connect cannot be stopped, so
// a caller that gives up leaves it running: the connection it ends with is then closed on its
// thread. The attempt calls only copies of libpq's functions: it may outlive everything else.
class Attempt {
 public:
  explicit Attempt(const Pq& pq) : connect_(pq.PQconnectdbParams), finish_(pq.PQfinish) {}

  void run(const std::string& url) {
    // Listed before the URL so that settings the URL gives itself win.
    const char* keys[] = {"client_encoding", "dbname", nullptr};
    const char* values[] = {"UTF8", url.c_str(), nullptr};
    PGconn* conn = connect_(keys, values, 1);
    {
      std::lock_guard lock(mu_);
      if (!abandoned_) {
        conn_ = conn;
        done_ = true;
        ended_.notify_one();
        return;
      }
    }
    if (conn != nullptr) finish_(conn);
  }

  // The connection libpq ended with (made or failed), or DbError pool_timeout at `deadline`.
  PGconn* wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!ended_.wait_until(lock, deadline, [this] { return done_; })) {
      abandoned_ = true;
      throw pool_timeout_error();
    }
    if (conn_ == nullptr) throw DbError(DbErrorKind::other, "out of memory");
    return conn_;
  }

 private:
  const decltype(Pq::PQconnectdbParams) connect_;
  const decltype(Pq::PQfinish) finish_;
  std::mutex mu_;
  std::condition_variable ended_;
  bool done_ = false;
  bool abandoned_ = false;
  PGconn* conn_ = nullptr;
};

// `arg` is the driver's Pq table.
void on_notice(void* arg, const PGresult* r) {
  const Pq& pq = *static_cast<const Pq*>(arg);
  const char* severity = pq.PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const std::string message = trimmed(pq.PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY));
  if (severity != nullptr && std::string_view(severity) == "WARNING") {
    common::log::warn("velnor_sql", "server warning", {{"detail", message}});
  } else {
    common::log::debug("velnor_sql", "server notice", {{"detail", message}});
  }
}

class PgDriver final : public Driver {
 public:
  PgDriver(const Pq& pq, PGconn* conn) : pq_(pq), conn_(conn) {
    pq_.PQsetNoticeReceiver(conn_, on_notice, const_cast<Pq*>(&pq_));
  }
  ~PgDriver() override { pq_.PQfinish(conn_); }

  std::uint64_t execute(std::string_view sql, const Binds& binds) override {
    const auto started = std::chrono::steady_clock::now();
    Result r = statement(sql, binds);
    note_statement_time(sql, started);
    const char* tuples = pq_.PQcmdTuples(r.get());
    std::uint64_t n = 0;
    std::from_chars(tuples, tuples + std::char_traits<char>::length(tuples), n);
    return n;
  }

  // The whole batch in one trip to the server, in libpq's pipeline mode, through the unnamed
  // statement as a single statement goes: a named one would stay on the server session past
  // the transaction, and a proxy pooling transactions hands that session to other clients
  // between our transactions and may give us another one for the next. After a failure the
  // server skips the rest up to the sync, so the pipeline is always read to its end and the
  // connection is left clean, inside the failed transaction.
  // libpq before 14 has no pipeline mode: the batch then runs statement by statement, one
  // round trip each.
  void execute_batch(std::span<const BatchStatement> batch) override {
    if (!pq_.has_pipeline()) {
      Driver::execute_batch(batch);
      return;
    }
    if (batch.empty()) return;
    if (!pq_.PQenterPipelineMode(conn_)) throw connection_error();
    // Cleared once the pipeline is read to its sync: a connection left inside one serves
    // nothing else.
    pipeline_open_ = true;
    const std::vector<Step> steps = send_pipeline(batch);
    std::optional<DbError> failure = read_pipeline(batch, steps);
    if (!pq_.PQexitPipelineMode(conn_)) throw connection_error();
    pipeline_open_ = false;
    if (failure) throw *failure;
  }

  std::vector<Row> fetch(std::string_view sql, const Binds& binds, std::size_t limit) override {
    const auto started = std::chrono::steady_clock::now();
    Result r = statement(sql, binds);
    note_statement_time(sql, started);
    std::vector<Row> rows;
    const Columns columns = columns_of(pq_, r.get());
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(pq_.PQntuples(r.get())), limit);
    rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      rows.push_back(row_of(pq_, r.get(), static_cast<int>(i), columns));
    }
    return rows;
  }

  void open_cursor(std::string_view sql, const Binds& binds) override {
    const Params params(binds);
    const std::string text(sql);
    if (!pq_.PQsendQueryParams(conn_, text.c_str(), params.count(), params.types(),
                               params.values(), nullptr, nullptr, 0)) {
      throw connection_error();
    }
    pq_.PQsetSingleRowMode(conn_);
    cursor_open_ = true;
    cursor_columns_.reset();
  }

  bool cursor_next(std::size_t max, std::vector<Row>& out) override {
    for (std::size_t i = 0; i < max; ++i) {
      Result r = own(pq_.PQgetResult(conn_));
      if (!r) {
        cursor_open_ = false;
        return false;
      }
      const auto status = pq_.PQresultStatus(r.get());
      if (status == PGRES_SINGLE_TUPLE) {
        if (!cursor_columns_) cursor_columns_ = columns_of(pq_, r.get());
        out.push_back(row_of(pq_, r.get(), 0, cursor_columns_));
      } else if (status != PGRES_TUPLES_OK) {
        DbError e = error_of(r.get());
        drain();
        throw e;
      }
    }
    return true;
  }

  void close_cursor() override {
    drain();
    cursor_columns_.reset();
  }

  // The level is named: a database or role may set another default, under which concurrent
  // writers fail where this code expects them to wait or to see the other's commit.
  void begin(bool) override { run(kBegin, {}); }
  // A transaction that a failed statement aborted answers COMMIT with a ROLLBACK that libpq
  // reports as done: that is a failed commit.
  void commit() override {
    Result r = run("COMMIT", {});
    if (std::string_view(pq_.PQcmdStatus(r.get())) == "ROLLBACK") {
      throw DbError(DbErrorKind::other, "transaction was rolled back: a statement in it had failed");
    }
  }
  void rollback() override { run("ROLLBACK", {}); }

  bool in_transaction() const override { return pq_.PQtransactionStatus(conn_) != PQTRANS_IDLE; }

  void ping() override {
    if (in_transaction()) {
      throw DbError(DbErrorKind::other, "connection was left inside a transaction");
    }
    Result r = own(pq_.PQexec(conn_, ""));
    if (!r || pq_.PQresultStatus(r.get()) != PGRES_EMPTY_QUERY) throw connection_error();
  }

  bool broken() const override {
    return pipeline_open_ || pq_.PQstatus(conn_) != CONNECTION_OK;
  }

  // libpq's cancel request: the server stops the statement (one waiting for a lock too), which
  // then fails, so that a ROLLBACK queued behind it runs at once.
  std::function<void()> statement_stopper() override {
    std::shared_ptr<PGcancel> cancel(pq_.PQgetCancel(conn_), pq_.PQfreeCancel);
    if (!cancel) return {};
    return [cancel, &pq = pq_] {
      char error[256];
      if (!pq.PQcancel(cancel.get(), error, sizeof error)) {
        common::log::warn("velnor_sql", "could not cancel a statement", {{"error", trimmed(error)}});
      }
    };
  }

 private:
  static constexpr const char* kBegin = "BEGIN ISOLATION LEVEL READ COMMITTED";

  // One statement: inside a transaction as it is, outside one in a transaction of its own, so
  // that no statement runs at the database's default level. Under repeatable read a write that
  // waited for another's update of its row fails where it would go on; under serializable a
  // read may fail too, so reads travel the same way. A failed statement leaves no transaction
  // open: its ROLLBACK is the one round trip more, on failure only.
  Result statement(std::string_view sql, const Binds& binds) {
    if (in_transaction()) return run(sql, binds);
    try {
      return pq_.has_pipeline() ? run_pipelined(sql, binds) : run_in_steps(sql, binds);
    } catch (const DbError&) {
      if (in_transaction() && !broken()) {
        try {
          rollback();
        } catch (const DbError&) {
          // Still inside the transaction: the test before the next hand-out discards it.
        }
      }
      throw;
    }
  }

  // BEGIN, the statement and COMMIT, queued with one sync: one round trip. After a failure the
  // server skips the rest up to the sync and leaves the transaction open, aborted.
  Result run_pipelined(std::string_view sql, const Binds& binds) {
    if (!pq_.PQenterPipelineMode(conn_)) throw connection_error();
    pipeline_open_ = true;
    const Params params(binds);
    const std::string text(sql);
    if (!pq_.PQsendQueryParams(conn_, kBegin, 0, nullptr, nullptr, nullptr, nullptr, 0) ||
        !pq_.PQsendQueryParams(conn_, text.c_str(), params.count(), params.types(),
                               params.values(), nullptr, nullptr, 0) ||
        !pq_.PQsendQueryParams(conn_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) ||
        !pq_.PQpipelineSync(conn_)) {
      throw connection_error();
    }
    Result kept;
    std::optional<DbError> failure;
    for (int step = 0; step < 3; ++step) {
      Result r = own(pq_.PQgetResult(conn_));
      if (!r) throw connection_error();
      const auto status = pq_.PQresultStatus(r.get());
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        if (step == 1) kept = std::move(r);
      } else if (status != PGRES_PIPELINE_ABORTED && !failure) {
        failure = error_of(r.get());
      }
      // Each statement's results end with a null.
      while (Result rest = own(pq_.PQgetResult(conn_))) {
      }
    }
    Result sync = own(pq_.PQgetResult(conn_));
    if (!sync || pq_.PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) throw connection_error();
    if (!pq_.PQexitPipelineMode(conn_)) throw connection_error();
    pipeline_open_ = false;
    if (failure) throw *failure;
    return kept;
  }

  // libpq before 14 has no pipeline mode: BEGIN, the statement and COMMIT then take a round
  // trip each, as a transaction of one statement does.
  Result run_in_steps(std::string_view sql, const Binds& binds) {
    run(kBegin, {});
    Result r = run(sql, binds);
    commit();
    return r;
  }

  Result run(std::string_view sql, const Binds& binds) {
    const Params params(binds);
    const std::string text(sql);
    Result r = own(pq_.PQexecParams(conn_, text.c_str(), params.count(), params.types(),
                                    params.values(), nullptr, nullptr, 0));
    if (!r) throw connection_error();
    const auto status = pq_.PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw error_of(r.get());
    return r;
  }

  // What one result of a pipeline answers: the parse of statement `statement` into the
  // unnamed statement, or its run; sent at `sent`.
  struct Step {
    std::size_t statement;
    bool parse;
    std::chrono::steady_clock::time_point sent;
  };

  // Queues the batch and its sync. A statement is parsed into the unnamed statement unless the
  // one before it had the same text and bind types (a restore's batch is runs of one insert),
  // so that a run is parsed once. libpq reads the server's answers while it waits to send, so
  // a long pipeline on this blocking connection cannot deadlock.
  std::vector<Step> send_pipeline(std::span<const BatchStatement> batch) {
    std::vector<Step> steps;
    steps.reserve(batch.size() + 8);
    std::string text;
    std::vector<Oid> types;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Params params(batch[i].binds);
      const std::span<const Oid> bind_types(params.types(), params.count());
      if (i == 0 || batch[i].sql != batch[i - 1].sql || !std::ranges::equal(bind_types, types)) {
        text.assign(batch[i].sql);
        types.assign(bind_types.begin(), bind_types.end());
        if (!pq_.PQsendPrepare(conn_, "", text.c_str(), params.count(), params.types())) {
          throw connection_error();
        }
        steps.push_back({i, true, std::chrono::steady_clock::now()});
      }
      if (!pq_.PQsendQueryPrepared(conn_, "", params.count(), params.values(), nullptr, nullptr,
                                   0)) {
        throw connection_error();
      }
      steps.push_back({i, false, std::chrono::steady_clock::now()});
    }
    if (!pq_.PQpipelineSync(conn_)) throw connection_error();
    return steps;
  }

  // Reads one result per step, then the sync; the first failure in batch order, if any.
  std::optional<DbError> read_pipeline(std::span<const BatchStatement> batch,
                                       const std::vector<Step>& steps) {
    std::optional<DbError> failure;
    auto last = std::chrono::steady_clock::time_point::min();
    for (const Step& step : steps) {
      Result r = own(pq_.PQgetResult(conn_));
      if (!r) throw connection_error();
      const auto status = pq_.PQresultStatus(r.get());
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        // The server runs the statements one after another: this one began when the one
        // before it ended, or when it arrived.
        if (!step.parse) {
          note_statement_time(batch[step.statement].sql, std::max(step.sent, last));
        }
      } else if (status != PGRES_PIPELINE_ABORTED && !failure) {
        failure = error_of(r.get());
      }
      last = std::chrono::steady_clock::now();
      // Each statement's results end with a null.
      while (Result rest = own(pq_.PQgetResult(conn_))) {
      }
    }
    Result sync = own(pq_.PQgetResult(conn_));
    if (!sync || pq_.PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) throw connection_error();
    return failure;
  }

  void drain() {
    if (!cursor_open_) return;
    while (Result r = own(pq_.PQgetResult(conn_))) {
    }
    cursor_open_ = false;
  }

  DbError error_of(const PGresult* r) const {
    const char* state = pq_.PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* primary = pq_.PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    return DbError(kind_of(state != nullptr ? state : ""),
                   primary != nullptr ? primary : trimmed(pq_.PQerrorMessage(conn_)));
  }

  DbError connection_error() const {
    return DbError(DbErrorKind::other, trimmed(pq_.PQerrorMessage(conn_)));
  }

  Result own(PGresult* r) const { return Result(r, ResultDeleter{pq_.PQclear}); }

  const Pq& pq_;
  PGconn* conn_;
  bool cursor_open_ = false;
  Columns cursor_columns_;
  bool pipeline_open_ = false;
};

}  // namespace

std::unique_ptr<Driver> connect_postgres(const Target& target,
                                         std::chrono::steady_clock::time_point deadline,
                                         ConnectThreads& threads) {
  const Pq& pq = libpq();
  auto attempt = std::make_shared<Attempt>(pq);
  if (!threads.start([attempt, url = target.location] { attempt->run(url); }, deadline)) {
    throw pool_timeout_error();
  }
  std::unique_ptr<PGconn, decltype(Pq::PQfinish)> conn(attempt->wait(deadline), pq.PQfinish);
  // libpq's report names every host and address it tried, and quotes what it read as the
  // host, the port or the database name: a piece of the password when the URL divides where
  // its writer did not mean it to.
  if (pq.PQstatus(conn.get()) != CONNECTION_OK) {
    throw DbError(DbErrorKind::other,
                  without_password(trimmed(pq.PQerrorMessage(conn.get())), target.location));
  }
  return std::make_unique<PgDriver>(pq, conn.release());
}

}  // namespace velnor::db::detail
