// The PostgreSQL driver: one libpq connection in blocking mode. Binds travel as text-format
// parameters typed text (25) or int8 (20); results arrive in text format and are decoded by
// their column type. Row cursors use libpq's single-row mode, so a result is never held whole.
// A batch of statements travels in libpq's pipeline mode, one round trip for the whole batch.
// libpq is reached through the table of db/pq_library.h, loaded by the first connection.
//
// The connection is made step by step without blocking, so that the caller's deadline bounds
// the whole attempt, whatever the URL's connect_timeout. libpq applies that value only in its
// blocking connect, so it is applied here as libpq does there: to each address of each host,
// moving on to the next when it passes (see connect_postgres). Only the lookup of a host name
// still blocks inside libpq.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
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

// Waits until libpq's socket is ready for the next connection step (`reading`, else writing);
// false once `deadline` has passed.
bool wait_for_socket(int fd, bool reading, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) {
      throw DbError(DbErrorKind::other, fmt::format("could not wait for the database server: {}",
                                                    std::generic_category().message(errno)));
    }
  }
}

using Conn = std::unique_ptr<PGconn, decltype(Pq::PQfinish)>;

Conn owned(const Pq& pq, PGconn* conn) {
  if (conn == nullptr) throw DbError(DbErrorKind::other, "out of memory");
  return Conn(conn, pq.PQfinish);
}

// A connection's options, libpq's defaults and the environment's included; those without a
// value are left out. The password among them is never shown.
using Options = std::vector<std::pair<std::string, std::string>>;

Options options_of(const Pq& pq, PGconn* conn) {
  PQconninfoOption* all = pq.PQconninfo(conn);
  if (all == nullptr) throw DbError(DbErrorKind::other, "out of memory");
  Options out;
  for (const PQconninfoOption* o = all; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out.emplace_back(o->keyword, o->val);
  }
  pq.PQconninfoFree(all);
  return out;
}

const std::string* option(const Options& options, std::string_view key) {
  for (const auto& [k, v] : options) {
    if (k == key) return &v;
  }
  return nullptr;
}

// connect_timeout as libpq's blocking connect reads it: whole seconds, none when 0 or less, and
// never under 2, since libpq counts whole seconds and 1 could end at once.
std::chrono::seconds address_limit(const std::string* text) {
  if (text == nullptr) return std::chrono::seconds(0);
  const char* begin = text->c_str();
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(begin, &end, 10);
  bool valid = end != begin && errno == 0 && n >= INT_MIN && n <= INT_MAX;
  while (valid && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (!valid || *end != '\0') {
    throw DbError(DbErrorKind::other, fmt::format("invalid integer value \"{}\" for connection "
                                                  "option \"connect_timeout\"",
                                                  *text));
  }
  return std::chrono::seconds(n <= 0 ? 0 : std::max(n, 2L));
}

// One entry of the host list, as libpq pairs the host, hostaddr and port lists.
struct HostEntry {
  std::string host, hostaddr, port;
};

// A libpq list: split at every comma, nothing trimmed, empty entries kept.
std::vector<std::string> split_list(const std::string* text) {
  std::vector<std::string> out;
  if (text == nullptr || text->empty()) return out;
  for (std::size_t from = 0;;) {
    const std::size_t comma = text->find(',', from);
    out.push_back(text->substr(from, comma - from));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

// libpq has already refused lists whose lengths disagree.
std::vector<HostEntry> host_entries(const Options& options) {
  const auto hosts = split_list(option(options, "host"));
  const auto addrs = split_list(option(options, "hostaddr"));
  const auto ports = split_list(option(options, "port"));
  std::vector<HostEntry> out(std::max<std::size_t>({hosts.size(), addrs.size(), 1}));
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i < hosts.size()) out[i].host = hosts[i];
    if (i < addrs.size()) out[i].hostaddr = addrs[i];
    if (ports.size() == 1) out[i].port = ports[0];
    if (ports.size() > 1 && i < ports.size()) out[i].port = ports[i];
  }
  return out;
}

bool is_socket_path(std::string_view host) {
  return !host.empty() && (host[0] == '/' || host[0] == '@');
}

// A connection to `hosts` in order, with every other option as `options` gives it, and
// `session_attrs` (when given) in place of target_session_attrs.
Conn start_on(const Pq& pq, const Options& options, std::span<const HostEntry> hosts,
              const char* session_attrs) {
  auto list = [&](std::string HostEntry::*field, bool& any) {
    std::string out;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (i > 0) out += ',';
      out += hosts[i].*field;
      any = any || !(hosts[i].*field).empty();
    }
    return out;
  };
  bool any_host = false, any_addr = false, any_port = false;
  const std::string host = list(&HostEntry::host, any_host);
  const std::string hostaddr = list(&HostEntry::hostaddr, any_addr);
  const std::string port = list(&HostEntry::port, any_port);
  std::vector<const char*> keys, values;
  auto add = [&](const char* key, const std::string& value) {
    keys.push_back(key);
    values.push_back(value.c_str());
  };
  for (const auto& [key, value] : options) {
    if (key == "host" || key == "hostaddr" || key == "port") continue;
    if (session_attrs != nullptr && key == "target_session_attrs") continue;
    add(key.c_str(), value);
  }
  // Entries that are all empty (libpq's default socket) keep their number only as commas.
  if (any_host || !any_addr) add("host", host);
  if (any_addr) add("hostaddr", hostaddr);
  if (any_port) add("port", port);
  const std::string attrs = session_attrs != nullptr ? session_attrs : "";
  if (session_attrs != nullptr) add("target_session_attrs", attrs);
  keys.push_back(nullptr);
  values.push_back(nullptr);
  return owned(pq, pq.PQconnectStartParams(keys.data(), values.data(), 0));
}

// The entry of `hosts`, from `from` on, that the connection's attempt is at: the first whose
// host, port and address are those libpq shows, else whose host and port are, else `from`.
std::size_t locate(const Pq& pq, PGconn* conn, std::span<const HostEntry> hosts,
                   std::size_t from) {
  const std::string_view host = pq.PQhost(conn) != nullptr ? pq.PQhost(conn) : "";
  const std::string_view port = pq.PQport(conn) != nullptr ? pq.PQport(conn) : "";
  const std::string_view addr = pq.PQhostaddr(conn) != nullptr ? pq.PQhostaddr(conn) : "";
  auto matches = [&](const HostEntry& e, bool by_address) {
    const std::string& shown = !e.host.empty() ? e.host : e.hostaddr;
    if (!shown.empty() && shown != host) return false;
    if (!e.port.empty() && e.port != port) return false;
    return !by_address || e.hostaddr.empty() || e.hostaddr == addr;
  };
  for (const bool by_address : {true, false}) {
    for (std::size_t i = from; i < hosts.size(); ++i) {
      if (matches(hosts[i], by_address)) return i;
    }
  }
  return from;
}

// A socket's identity: libpq closes an attempt's socket before it opens the next, which may
// then get the same number, never the same inode.
std::pair<dev_t, ino_t> socket_identity(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

enum class Outcome { made, failed, timed_out };

// Polls `conn`, which tries `hosts`, until it is made or fails or, with a `limit`, one address
// has taken that long: `at` is then the entry of `hosts` it was at. Each new socket is a new
// address, whose time starts then, as libpq's own restarts when it moves to another address
// or host. Throws the pool's timeout at `deadline`.
Outcome poll_connection(const Pq& pq, PGconn* conn, std::span<const HostEntry> hosts,
                        std::chrono::seconds limit,
                        std::chrono::steady_clock::time_point deadline, std::size_t& at) {
  using Clock = std::chrono::steady_clock;
  std::pair<dev_t, ino_t> socket{0, 0};
  Clock::time_point address_deadline = Clock::time_point::max();
  at = 0;
  // Polled, as libpq's first step expects, for writing.
  PostgresPollingStatusType step = PGRES_POLLING_WRITING;
  for (;;) {
    if (pq.PQstatus(conn) == CONNECTION_BAD || step == PGRES_POLLING_FAILED) {
      return Outcome::failed;
    }
    if (step == PGRES_POLLING_OK) return Outcome::made;
    // The socket may change from one step to the next (another address, another host).
    const int fd = pq.PQsocket(conn);
    if (limit.count() > 0) {
      if (const auto id = socket_identity(fd); id != socket) {
        socket = id;
        at = locate(pq, conn, hosts, at);
        address_deadline = Clock::now() + limit;
      }
    }
    if (!wait_for_socket(fd, step == PGRES_POLLING_READING, std::min(deadline, address_deadline))) {
      if (Clock::now() >= deadline) throw pool_timeout_error();
      return Outcome::timed_out;
    }
    step = pq.PQconnectPoll(conn);
  }
}

// The hosts still to try once the connection to `hosts` timed out at entry `at`: the later
// addresses of that host's name first, as libpq's blocking connect tries them, then the
// entries after it.
std::vector<HostEntry> after_timeout(const Pq& pq, PGconn* conn, std::span<const HostEntry> hosts,
                                     std::size_t at) {
  std::vector<HostEntry> out;
  const HostEntry& entry = hosts[at];
  const std::string current = pq.PQhostaddr(conn) != nullptr ? pq.PQhostaddr(conn) : "";
  if (entry.hostaddr.empty() && !entry.host.empty() && !is_socket_path(entry.host) &&
      !current.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = entry.port.empty() ? "5432" : entry.port;
    if (::getaddrinfo(entry.host.c_str(), port.c_str(), &hints, &found) == 0) {
      bool later = false;
      for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST) != 0) {
          continue;
        }
        if (later) out.push_back({entry.host, text, entry.port});
        later = later || current == text;
      }
      ::freeaddrinfo(found);
    }
  }
  out.insert(out.end(), hosts.begin() + static_cast<std::ptrdiff_t>(at) + 1, hosts.end());
  return out;
}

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
    Result r = run(sql, binds);
    note_statement_time(sql, started);
    const char* tuples = pq_.PQcmdTuples(r.get());
    std::uint64_t n = 0;
    std::from_chars(tuples, tuples + std::char_traits<char>::length(tuples), n);
    return n;
  }

  // The whole batch in one trip to the server, in libpq's pipeline mode: each distinct
  // statement (its text and bind types) is prepared once on this connection and afterwards only
  // bound and run. After a failure the server skips the rest up to the sync, so the pipeline is
  // always read to its end and the connection is left clean, inside the failed transaction.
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
    std::unordered_map<std::string, std::string> preparing;
    const std::vector<Step> steps = send_pipeline(batch, preparing);
    std::optional<DbError> failure = read_pipeline(batch, steps, preparing);
    if (!pq_.PQexitPipelineMode(conn_)) throw connection_error();
    pipeline_open_ = false;
    if (failure) throw *failure;
  }

  std::vector<Row> fetch(std::string_view sql, const Binds& binds, std::size_t limit) override {
    const auto started = std::chrono::steady_clock::now();
    Result r = run(sql, binds);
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

  void begin(bool) override { execute("BEGIN", {}); }
  // A transaction that a failed statement aborted answers COMMIT with a ROLLBACK that libpq
  // reports as done: that is a failed commit.
  void commit() override {
    Result r = run("COMMIT", {});
    if (std::string_view(pq_.PQcmdStatus(r.get())) == "ROLLBACK") {
      throw DbError(DbErrorKind::other, "transaction was rolled back: a statement in it had failed");
    }
  }
  void rollback() override { execute("ROLLBACK", {}); }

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

  // What one result of a pipeline answers: the prepare of `key` (not empty), else the run of
  // statement `statement`, sent at `sent`.
  struct Step {
    std::size_t statement;
    std::string key;
    std::chrono::steady_clock::time_point sent;
  };

  // A prepared statement is tied to the types its binds were declared with.
  static std::string statement_key(std::string_view sql, const Params& params) {
    std::string key(sql);
    key += '\0';
    for (int i = 0; i < params.count(); ++i) key += params.types()[i] == kInt8 ? 'i' : 't';
    return key;
  }

  // Queues the batch and its sync; `preparing` gets the statements prepared on the way (key to
  // name), which exist only once their prepare has succeeded. libpq reads the server's answers
  // while it waits to send, so a long pipeline on this blocking connection cannot deadlock.
  std::vector<Step> send_pipeline(std::span<const BatchStatement> batch,
                                  std::unordered_map<std::string, std::string>& preparing) {
    std::vector<Step> steps;
    steps.reserve(batch.size() + 8);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Params params(batch[i].binds);
      std::string key = statement_key(batch[i].sql, params);
      const std::string* name = nullptr;
      if (auto known = prepared_.find(key); known != prepared_.end()) {
        name = &known->second;
      } else if (auto queued = preparing.find(key); queued != preparing.end()) {
        name = &queued->second;
      } else {
        name = &preparing.emplace(key, fmt::format("velnor_{}", ++statements_named_))
                    .first->second;
        const std::string text(batch[i].sql);
        if (!pq_.PQsendPrepare(conn_, name->c_str(), text.c_str(), params.count(),
                               params.types())) {
          throw connection_error();
        }
        steps.push_back({i, std::move(key), std::chrono::steady_clock::now()});
      }
      if (!pq_.PQsendQueryPrepared(conn_, name->c_str(), params.count(), params.values(),
                                   nullptr, nullptr, 0)) {
        throw connection_error();
      }
      steps.push_back({i, {}, std::chrono::steady_clock::now()});
    }
    if (!pq_.PQpipelineSync(conn_)) throw connection_error();
    return steps;
  }

  // Reads one result per step, then the sync; the first failure in batch order, if any.
  std::optional<DbError> read_pipeline(std::span<const BatchStatement> batch,
                                       const std::vector<Step>& steps,
                                       std::unordered_map<std::string, std::string>& preparing) {
    std::optional<DbError> failure;
    auto last = std::chrono::steady_clock::time_point::min();
    for (const Step& step : steps) {
      Result r = own(pq_.PQgetResult(conn_));
      if (!r) throw connection_error();
      const auto status = pq_.PQresultStatus(r.get());
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        if (!step.key.empty()) {
          prepared_.insert(preparing.extract(step.key));
        } else {
          // The server runs the statements one after another: this one began when the one
          // before it ended, or when it arrived.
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
  // The statements prepared on this connection by batches: key (statement_key) to name.
  std::unordered_map<std::string, std::string> prepared_;
  std::uint64_t statements_named_ = 0;
};

}  // namespace

std::unique_ptr<Driver> connect_postgres(const Target& target,
                                         std::chrono::steady_clock::time_point deadline) {
  const Pq& pq = libpq();
  // Listed before the URL so that settings the URL gives itself win.
  const char* keys[] = {"client_encoding", "dbname", nullptr};
  const char* values[] = {"UTF8", target.location.c_str(), nullptr};
  Conn conn = owned(pq, pq.PQconnectStartParams(keys, values, 1));
  Options options;
  std::chrono::seconds limit{0};
  std::vector<HostEntry> hosts;
  if (pq.PQstatus(conn.get()) != CONNECTION_BAD) {
    options = options_of(pq, conn.get());
    limit = address_limit(option(options, "connect_timeout"));
    hosts = host_entries(options);
  }
  // libpq's prefer-standby is two passes over the hosts, one for a standby and then one for
  // any server. A restart after a timeout would leave the hosts before it out of the second
  // pass, so with a limit the two passes are made here.
  std::vector<const char*> passes{nullptr};
  const std::string* attrs = option(options, "target_session_attrs");
  if (limit.count() > 0 && attrs != nullptr && *attrs == "prefer-standby") {
    passes = {"standby", "any"};
  }
  std::string reports;  // of the attempts given up, one after another as libpq gives them
  for (const char* pass : passes) {
    std::vector<HostEntry> left = hosts;  // the hosts `conn` tries, in order
    if (pass != nullptr) conn = start_on(pq, options, left, pass);
    for (;;) {
      std::size_t at = 0;
      const Outcome outcome = poll_connection(pq, conn.get(), left, limit, deadline, at);
      if (outcome == Outcome::made) return std::make_unique<PgDriver>(pq, conn.release());
      reports += pq.PQerrorMessage(conn.get());
      if (outcome == Outcome::failed) break;
      // libpq has begun the attempt's line ("connection to server at ... failed: "); its
      // blocking connect ends it so.
      reports += "timeout expired\n";
      left = after_timeout(pq, conn.get(), left, at);
      if (left.empty()) break;
      conn = start_on(pq, options, left, pass);
    }
  }
  throw DbError(DbErrorKind::other, trimmed(reports.c_str()));
}

}  // namespace velnor::db::detail
