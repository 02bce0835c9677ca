// The SQLite driver: one sqlite3 handle opened on the plain file path (never as a URI), with a
// small cache of prepared statements. `$N` parameters are bound by name, so a bind that the
// statement uses twice is still one bind.
#include <sqlite3.h>

#include <malloc.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "db/checkpointer.h"
#include "db/driver.h"
#include "db/error.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace velnor::db::detail {

namespace {

constexpr std::size_t kStatementCacheSize = 64;

// The steps in which a page copy is written back to the disk as it is made.
constexpr std::uint64_t kCopyWriteBehind = std::uint64_t{8} << 20;

DbErrorKind kind_of(int code) {
  switch (code) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return DbErrorKind::unique_violation;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return DbErrorKind::foreign_key_violation;
    default:
      break;
  }
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return DbErrorKind::busy;
    default:
      return DbErrorKind::other;
  }
}

// A bundle row's text can be tens of MiB: its copy asks for huge pages before it first touches
// them, which takes most of the time of the copy out of page faults.
constexpr std::size_t kLargeValue = std::size_t{8} << 20;

std::string copy_value(const char* p, std::size_t n) {
  std::string out;
  if (n >= kLargeValue) {
    out.reserve(n);
    platform::advise_huge_pages(out.data(), n);
  }
  out.assign(p, n);
  return out;
}

// SQLite assembles a large value read from its overflow pages in one allocation of its own:
// that one asks for huge pages too. Set before SQLite's first use in the process; where SQLite
// was started already, it keeps its allocator.
void* sqlite_malloc(int n) {
  void* p = std::malloc(static_cast<std::size_t>(n));
  if (p != nullptr && static_cast<std::size_t>(n) >= kLargeValue) {
    platform::advise_huge_pages(p, static_cast<std::size_t>(n));
  }
  return p;
}
void sqlite_free(void* p) { std::free(p); }
void* sqlite_realloc(void* p, int n) { return std::realloc(p, static_cast<std::size_t>(n)); }
int sqlite_size(void* p) { return static_cast<int>(malloc_usable_size(p)); }
int sqlite_roundup(int n) { return (n + 7) & ~7; }
int sqlite_init(void*) { return SQLITE_OK; }
void sqlite_shutdown(void*) {}

void use_huge_page_allocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const sqlite3_mem_methods methods = {sqlite_malloc, sqlite_free,    sqlite_realloc,
                                                sqlite_size,   sqlite_roundup, sqlite_init,
                                                sqlite_shutdown, nullptr};
    sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
  });
}

class SqliteDriver final : public Driver {
 public:
  // The hook takes the place of SQLite's automatic checkpoint: the pool's checkpointer copies
  // the log, on a connection of its own where it has one.
  SqliteDriver(sqlite3* db, std::shared_ptr<Checkpointer> checkpointer,
               std::shared_ptr<LogSyncer> syncer)
      : db_(db), checkpointer_(std::move(checkpointer)), syncer_(std::move(syncer)) {
    sqlite3_wal_hook(db_, &SqliteDriver::on_commit, this);
  }

  // Closes without a checkpoint of its own: one that truncates would hold the log's locks
  // through a sync of the database while the other connections wait. Where this is the last
  // connection to the file, SQLite's own close copies and removes the log, and nobody waits.
  ~SqliteDriver() override {
    if (log_) syncer_->leave(log_);
    // After a failed sync the files stay as they lie, whichever connection closes last.
    if (syncer_ && syncer_->failed()) {
      sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    sqlite3_finalize(cursor_);
    cursor_ = nullptr;
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  std::uint64_t execute(std::string_view sql, const Binds& binds) override {
    join_syncer();
    const auto started = std::chrono::steady_clock::now();
    Statement stmt(*this, sql, binds);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) throw error(rc);
    const auto changed = sqlite3_stmt_readonly(stmt.get()) ? 0 : sqlite3_changes64(db_);
    note_statement_time(sql, started);
    return static_cast<std::uint64_t>(changed);
  }

  std::vector<Row> fetch(std::string_view sql, const Binds& binds, std::size_t limit) override {
    join_syncer();
    const auto started = std::chrono::steady_clock::now();
    Statement stmt(*this, sql, binds);
    std::vector<Row> rows;
    const Columns columns = columns_of(stmt.get());
    int rc = SQLITE_DONE;
    while (rows.size() < limit && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      rows.push_back(row_of(stmt.get(), columns));
    }
    if (rows.size() < limit && rc != SQLITE_DONE) throw error(rc);
    note_statement_time(sql, started);
    return rows;
  }

  void open_cursor(std::string_view sql, const Binds& binds) override {
    join_syncer();
    sqlite3_stmt* stmt = prepare_uncached(sql);
    try {
      // The cursor outlives the binds: SQLite keeps its own copies.
      bind_all(stmt, binds, SQLITE_TRANSIENT);
    } catch (...) {
      sqlite3_finalize(stmt);
      throw;
    }
    cursor_ = stmt;
    cursor_columns_ = columns_of(stmt);
  }

  bool cursor_next(std::size_t max, std::vector<Row>& out) override {
    for (std::size_t i = 0; i < max; ++i) {
      const int rc = sqlite3_step(cursor_);
      if (rc == SQLITE_DONE) return false;
      if (rc != SQLITE_ROW) throw error(rc);
      out.push_back(row_of(cursor_, cursor_columns_));
    }
    return true;
  }

  void close_cursor() override {
    sqlite3_finalize(cursor_);
    cursor_ = nullptr;
    cursor_columns_.reset();
  }

  void begin(bool writes) override { execute(writes ? "BEGIN IMMEDIATE" : "BEGIN", {}); }
  void commit() override { execute("COMMIT", {}); }
  void rollback() override { execute("ROLLBACK", {}); }

  bool in_transaction() const override { return !sqlite3_get_autocommit(db_); }

  void ping() override {
    if (in_transaction()) {
      throw DbError(DbErrorKind::other, "connection was left inside a transaction");
    }
    if (broken()) throw DbError(DbErrorKind::other, "a sync of the database failed");
  }

  // A local file handle stays usable, and failures are per statement, but for a failed sync
  // of the pool's files: what the connection holds may then be more than the disk does.
  bool broken() const override { return join_failed_ || (log_ && syncer_->failed()); }

  SyncMark sync_mark() override { return log_ ? syncer_->mark(log_) : SyncMark{}; }

  void copy_into(const std::string& path) override {
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> to(raw, sqlite3_close_v2);
    const auto failed = [&](int rc) {
      return DbError(kind_of(rc), to ? sqlite3_errmsg(to.get()) : sqlite3_errstr(rc));
    };
    if (opened != SQLITE_OK) throw failed(opened);
    sqlite3_extended_result_codes(to.get(), 1);
    // Scratch that nothing reads after a crash: no journal, and no sync of its own.
    int rc = sqlite3_exec(to.get(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr,
                          nullptr, nullptr);
    if (rc != SQLITE_OK) throw failed(rc);
    // The copy's pages go to the disk as they are written, not all at once when the kernel
    // comes to them, which would hold up every sync of the serving log meanwhile; the waits
    // report a failed write-back, which would otherwise show only as a damaged read later.
    platform::WriteBehind behind(path, kCopyWriteBehind);
    std::optional<SnapshotRead> snapshot(std::in_place, *this);
    sqlite3_backup* copy = sqlite3_backup_init(to.get(), "main", db_, "main");
    if (copy == nullptr) throw failed(sqlite3_errcode(to.get()));
    // The steps read in the one snapshot held above: a copy that began its own read in every
    // step would start over whenever another connection wrote.
    int stepped;
    const int step_pages = static_cast<int>(kCopyWriteBehind / page_size());
    try {
      while ((stepped = sqlite3_backup_step(copy, step_pages)) == SQLITE_OK) behind.grown();
    } catch (...) {
      sqlite3_backup_finish(copy);
      throw;
    }
    rc = sqlite3_backup_finish(copy);
    if (stepped != SQLITE_DONE) throw failed(stepped);
    if (rc != SQLITE_OK) throw failed(rc);
    snapshot.reset();
    behind.finish();
    // The copied header names a log (WAL) as the journal, and a read-only reader would make
    // one beside the copy and leave it there.
    rc = sqlite3_exec(to.get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw failed(rc);
  }

  // A long statement stops at its next step; one waiting for a lock waits on.
  std::function<void()> statement_stopper() override {
    return [db = db_] { sqlite3_interrupt(db); };
  }

 private:
  // A read transaction of this connection, from its first read to the end of the scope.
  class SnapshotRead {
   public:
    explicit SnapshotRead(SqliteDriver& d) : d_(d) {
      d_.execute("BEGIN", {});
      try {
        d_.execute("SELECT count(*) FROM sqlite_master", {});
      } catch (...) {
        d_.rollback();
        throw;
      }
    }
    ~SnapshotRead() { sqlite3_exec(d_.db_, "ROLLBACK", nullptr, nullptr, nullptr); }
    SnapshotRead(const SnapshotRead&) = delete;
    SnapshotRead& operator=(const SnapshotRead&) = delete;

   private:
    SqliteDriver& d_;
  };

  std::int64_t page_size() {
    sqlite3_stmt* stmt = nullptr;
    std::int64_t size = 4096;
    if (sqlite3_prepare_v2(db_, "PRAGMA page_size", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      size = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return size;
  }

  // A cached statement, reset and unbound again when the use ends.
  class Statement {
   public:
    Statement(SqliteDriver& d, std::string_view sql, const Binds& binds) : stmt_(d.prepare(sql)) {
      try {
        // The binds outlive this use: it ends (reset, bindings cleared) before the call
        // returns, so SQLite may read the texts in place.
        d.bind_all(stmt_, binds, SQLITE_STATIC);
      } catch (...) {
        release();
        throw;
      }
    }
    ~Statement() { release(); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return stmt_; }

   private:
    void release() {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
    sqlite3_stmt* stmt_;
  };

  static int on_commit(void* self, sqlite3* db, const char*, int pages) {
    auto* driver = static_cast<SqliteDriver*>(self);
    if (driver->log_) driver->syncer_->committed();
    driver->checkpointer_->committed(db, pages);
    return SQLITE_OK;
  }

  // Once the pool's syncer runs, the connection commits without a sync of its own and its
  // commits wait for the syncer's. Switched between transactions; a database whose journal
  // is not a log (WAL) keeps SQLite's own syncs.
  void join_syncer() {
    if (log_ || !syncer_ || in_transaction() || !syncer_->running()) return;
    // The read opens the log, whose file the pager keeps until the connection closes.
    const char* setup = "PRAGMA synchronous=NORMAL; SELECT count(*) FROM sqlite_master";
    int rc = sqlite3_exec(db_, setup, nullptr, nullptr, nullptr);
    sqlite3_file* file = nullptr;
    if (rc == SQLITE_OK) {
      rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file);
    }
    if (rc != SQLITE_OK) throw error(rc);
    if (file == nullptr || file->pMethods == nullptr || !in_wal_mode()) {
      sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
      syncer_.reset();
      return;
    }
    join_failed_ = true;
    log_ = syncer_->join(file, sqlite3_filename_wal(sqlite3_db_filename(db_, "main")));
    join_failed_ = false;
  }

  bool in_wal_mode() {
    sqlite3_stmt* stmt = nullptr;
    bool wal = false;
    if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      wal = mode != nullptr && std::string_view(mode) == "wal";
    }
    sqlite3_finalize(stmt);
    return wal;
  }

  DbError error(int code) const {
    return DbError(kind_of(code), sqlite3_errmsg(db_));
  }

  sqlite3_stmt* prepare_uncached(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) throw error(rc);
    if (stmt == nullptr) throw DbError(DbErrorKind::other, "empty statement");
    for (const char* p = tail; p < sql.data() + sql.size(); ++p) {
      if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
        sqlite3_finalize(stmt);
        throw DbError(DbErrorKind::other, "one statement at a time: the text holds more than one");
      }
    }
    return stmt;
  }

  sqlite3_stmt* prepare(std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
    sqlite3_stmt* stmt = prepare_uncached(sql);
    if (cache_.size() >= kStatementCacheSize) {
      for (auto& [text, old] : cache_) sqlite3_finalize(old);
      cache_.clear();
    }
    cache_.emplace(std::string(sql), stmt);
    return stmt;
  }

  // Parameter names must be "$1".."$n" for the n binds given, each used at least once.
  // `texts` is SQLITE_STATIC when the binds outlive the statement's use, else SQLITE_TRANSIENT.
  void bind_all(sqlite3_stmt* stmt, const Binds& binds, sqlite3_destructor_type texts) {
    const int count = sqlite3_bind_parameter_count(stmt);
    if (static_cast<std::size_t>(count) != binds.size()) {
      throw DbError(DbErrorKind::other,
                    fmt::format("statement takes {} parameters but {} binds were given", count,
                                binds.size()));
    }
    for (int i = 1; i <= count; ++i) {
      const char* name = sqlite3_bind_parameter_name(stmt, i);
      std::size_t n = 0;
      const std::string_view text = name != nullptr ? name : "";
      const auto [end, ec] = text.size() > 1 && text[0] == '$'
                                 ? std::from_chars(text.data() + 1, text.data() + text.size(), n)
                                 : std::from_chars_result{text.data(), std::errc::invalid_argument};
      if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > binds.size()) {
        throw DbError(DbErrorKind::other,
                      fmt::format("statement parameter \"{}\" is not one of $1..${}", text, binds.size()));
      }
      const auto& bind = binds[n - 1].get();
      int rc;
      if (const auto* s = std::get_if<std::string>(&bind)) {
        rc = sqlite3_bind_text64(stmt, i, s->data(), s->size(), texts, SQLITE_UTF8);
      } else {
        rc = sqlite3_bind_int64(stmt, i, std::get<std::int64_t>(bind));
      }
      if (rc != SQLITE_OK) throw error(rc);
    }
  }

  static Columns columns_of(sqlite3_stmt* stmt) {
    auto names = std::make_shared<std::vector<std::string>>();
    const int n = sqlite3_column_count(stmt);
    names->reserve(n);
    for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(stmt, i));
    return names;
  }

  static Row row_of(sqlite3_stmt* stmt, const Columns& columns) {
    std::vector<Value> values;
    values.reserve(columns->size());
    for (int i = 0; i < static_cast<int>(columns->size()); ++i) {
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
          values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
          break;
        case SQLITE_FLOAT:
          values.emplace_back(sqlite3_column_double(stmt, i));
          break;
        case SQLITE_TEXT: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          values.emplace_back(copy_value(p, sqlite3_column_bytes(stmt, i)));
          break;
        }
        case SQLITE_BLOB: {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
          values.emplace_back(Blob{copy_value(p, sqlite3_column_bytes(stmt, i))});
          break;
        }
        default:
          values.emplace_back(Null{});
      }
    }
    return Row(columns, std::move(values));
  }

  // Looked up by the statement's text as given, without building a key string.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
  sqlite3_stmt* cursor_ = nullptr;
  Columns cursor_columns_;
  std::shared_ptr<Checkpointer> checkpointer_;
  std::shared_ptr<LogSyncer> syncer_;  // reset where the journal is not a log
  std::shared_ptr<SyncedLog> log_;     // set once joined
  bool join_failed_ = false;
};

}  // namespace

std::unique_ptr<Driver> connect_sqlite(const Target& target,
                                       std::shared_ptr<Checkpointer> checkpointer,
                                       std::shared_ptr<LogSyncer> syncer) {
  use_huge_page_allocator();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(target.location.c_str(), &db,
                                 target.sqlite_flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw DbError(kind_of(rc), message);
  }
  sqlite3_extended_result_codes(db, 1);
  return std::make_unique<SqliteDriver>(db, std::move(checkpointer), std::move(syncer));
}

}  // namespace velnor::db::detail
