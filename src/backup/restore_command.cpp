#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/accounts.h"
#include "api/generation.h"
#include "backup/commands.h"
#include "backup/gzip.h"
#include "backup/record.h"
#include "common/error.h"
#include "common/notification.h"
#include "config/files.h"
#include "config/validate.h"
#include "db/queries.h"
#include "db/record_table.h"
#include "db/schema.h"
#include "json/reader.h"
#include "security/phc.h"
#include "security/unicode.h"
#include "security/validate.h"

namespace velnor::backup {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kLineLimit = 0x4800000;            // 72 MiB, the line feed included
constexpr std::uint64_t kTotalLimit = 4ull << 30;        // 4 GiB of decompressed text

// "INSERT INTO vn_bundles(user_id,namespace,...,updated) VALUES($1,...,$7)".
const std::string kInsertBundle = db::insert_statement("vn_bundles", db::BUNDLE_FIELDS);

[[noreturn]] void fail(std::string_view message) { throw common::Error(std::string(message)); }

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The variable's value; empty when unset or not UTF-8.
std::string env_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !is_valid_utf8(value)) return {};
  return value;
}

// What has been read and inserted so far.
struct Progress {
  bool header_seen = false;
  bool end_seen = false;
  std::uint64_t users = 0;
  std::uint64_t bundles = 0;
  std::uint64_t events = 0;
  std::uint64_t active_admins = 0;
};

constexpr std::string_view kOrderError = "备份版本或记录顺序错误";
constexpr std::string_view kAccountInvalid = "账号记录无效";

void check_user(const db::User& user) {
  if (!api::parse_uuid(user.id)) throw common::Error(fmt::format("invalid UUID `{}`", user.id));
  security::validate_username(user.name);
  if (user.role != "user" && user.role != "admin") fail(kAccountInvalid);
  if (user.status != "active" && user.status != "locked") fail(kAccountInvalid);
  if (user.name_key != security::to_lower(user.name)) fail(kAccountInvalid);
  if (!security::parse_phc(user.pass)) fail("密码摘要格式无效");
  if (!user.envelope.empty()) security::validate_envelope(json::parse(user.envelope));
}

void check_bundle(const db::Bundle& bundle) {
  std::optional<std::uint64_t> limit;
  for (const auto& ns : api::NAMESPACE_LIMITS) {
    if (ns.name == bundle.namespace_) limit = ns.max_size;
  }
  if (!limit) fail("备份命名空间无效");
  const std::uint64_t size = security::validate_bundle(json::parse(bundle.body), *limit);
  if (bundle.byte_size < 0 || size != static_cast<std::uint64_t>(bundle.byte_size) ||
      bundle.generation <= 0) {
    fail("备份同步包元数据错误");
  }
}

// Inserts waiting to go to the database together: one trip to its thread per batch rather than
// per record. A batch is bounded in records and in bytes of text (bundle bodies are tens of
// MiB), so the memory a restore holds does not grow with the backup. The database works through
// one batch while the next is read and checked, so at most two are held; the one in flight must
// be settled before the transaction goes.
class InsertBatch {
 public:
  static constexpr std::size_t kMaxStatements = 1024;
  static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;

  void add(std::string_view sql, db::Binds binds) {
    for (const db::Bind& b : binds) {
      if (const auto* text = std::get_if<std::string>(&b.get())) bytes_ += text->size();
    }
    statements_.push_back(db::BatchStatement{sql, std::move(binds)});
  }
  bool full() const { return statements_.size() >= kMaxStatements || bytes_ >= kMaxBytes; }

  // Sends the queued inserts once the batch in flight has gone through; that one's failure is
  // thrown instead, being the earlier fault.
  asio::awaitable<void> flush(db::Transaction& tx) {
    co_await settle();
    if (statements_.empty()) co_return;
    std::vector<db::BatchStatement> batch;
    batch.swap(statements_);
    bytes_ = 0;
    auto sending = std::make_shared<Sending>();
    // Named before the spawn: g++ 12 destroys the captures of a closure twice when the closure
    // is a temporary inside a co_await expression.
    auto settled = [sending](std::exception_ptr error) {
      sending->error = error;
      sending->done.notify();
    };
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, tx.execute_batch(std::move(batch)), std::move(settled));
    sending_ = std::move(sending);
  }

  // Waits for the batch in flight, if any, and throws its failure.
  asio::awaitable<void> settle() {
    if (!sending_) co_return;
    const std::shared_ptr<Sending> sending = std::move(sending_);
    co_await sending->done.wait();
    if (sending->error) std::rethrow_exception(sending->error);
  }

 private:
  struct Sending {
    common::Notification done;
    std::exception_ptr error;  // set before `done` fires
  };

  std::vector<db::BatchStatement> statements_;
  std::size_t bytes_ = 0;
  std::shared_ptr<Sending> sending_;
};

// Checks one record, in the order of the records' rules, and queues its insert. Every insert
// queued before a record goes to the database ahead of that record's own insert or check
// failure (see load_backup), so the first fault in file order is the one reported.
void apply(InsertBatch& batch, Record record, Progress& progress) {
  if (auto* header = std::get_if<Header>(&record.value)) {
    if (progress.header_seen || header->format != 1) fail(kOrderError);
    progress.header_seen = true;
    return;
  }
  if (!progress.header_seen) fail(kOrderError);
  // The fields move into their binds: a body is tens of megabytes.
  if (auto* user = std::get_if<db::User>(&record.value)) {
    check_user(*user);
    if (user->role == "admin" && user->status == "active") ++progress.active_admins;
    batch.add(db::INSERT_USER_SQL, db::field_binds(std::move(*user), db::USER_FIELDS));
    ++progress.users;
  } else if (auto* bundle = std::get_if<db::Bundle>(&record.value)) {
    check_bundle(*bundle);
    batch.add(kInsertBundle, db::field_binds(std::move(*bundle), db::BUNDLE_FIELDS));
    ++progress.bundles;
  } else if (auto* event = std::get_if<db::Event>(&record.value)) {
    batch.add(db::INSERT_EVENT_SQL, db::field_binds(std::move(*event), db::EVENT_FIELDS));
    ++progress.events;
  } else {
    const End& end = std::get<End>(record.value);
    if (end.users != progress.users || end.bundles != progress.bundles ||
        end.events != progress.events) {
      fail("备份记录计数不一致");
    }
    progress.end_seen = true;
  }
}

Record parse_line(const std::string& line) {
  try {
    return Record::deserialize(line);
  } catch (...) {
    common::rethrow_with_context("备份记录损坏");
  }
}

// Steps from opening the file to the commit; a failure rolls the transaction back.
asio::awaitable<Progress> load_backup(db::DbPool& pool, const std::filesystem::path& file) {
  GzipLineReader reader(file);
  db::Transaction tx = co_await pool.begin();
  std::string count_sql = "SELECT COUNT(*) FROM vn_users";
  const db::Row count = co_await tx.fetch_one(std::move(count_sql));
  if (count.get_i64(0) != 0) {
    fail("恢复目标必须为空数据库；请使用新的数据目录或新的 PostgreSQL 数据库");
  }

  Progress progress;
  InsertBatch batch;
  std::uint64_t total = 0;
  std::string line;
  for (;;) {
    std::exception_ptr failed;
    bool more = true;
    try {
      reader.read_line(line, kLineLimit);
      more = !line.empty();
      if (more) {
        total += line.size();
        if (line.size() >= kLineLimit || total > kTotalLimit) fail("备份超过恢复大小上限");
        Record record = parse_line(line);
        if (progress.end_seen) fail("备份结束标记之后有额外记录");
        apply(batch, std::move(record), progress);
      }
    } catch (...) {
      failed = std::current_exception();
    }
    // Before this record's fault, and before the checks at the end: a failing insert queued
    // earlier is the earlier fault.
    if (failed || !more || batch.full()) co_await batch.flush(tx);
    if (failed || !more) co_await batch.settle();
    if (failed) std::rethrow_exception(failed);
    if (!more) break;
  }
  if (!progress.end_seen || progress.active_admins == 0) fail("备份不完整或没有有效管理员");
  co_await tx.commit();
  reader.close();
  co_return progress;
}

}  // namespace

asio::awaitable<void> restore_command(std::filesystem::path data_dir, RestoreOptions options) {
  if (metadata_readable(data_dir / "config.json")) fail("请选择新的数据目录；恢复不会覆盖已有实例");
  config::Config config;
  config.database = options.database;
  config.database_url = env_text(options.database_url_env);
  config::validate_config(config);
  db::DbPool pool = co_await db::open_database(data_dir, config);
  // The load's index pages (random ids among millions of events) outgrow the server's page
  // cache many times over; with a larger one for this one connection they are read far less.
  if (config.database == "sqlite") co_await pool.execute(std::string("PRAGMA cache_size=-131072"));

  std::optional<Progress> progress;
  std::exception_ptr failed;
  try {
    progress = co_await load_backup(pool, options.file);
    config::save_config(config, data_dir);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // Closing waits for the rollback, so nothing of the backup is visible once this returns.
    co_await pool.close();
    std::rethrow_exception(failed);
  }
  const nlohmann::json summary = {
      {"users", progress->users}, {"bundles", progress->bundles}, {"events", progress->events}};
  std::cout << "恢复完成：" << summary.dump() << "。登录令牌不恢复；启动后用原管理员密码登录。\n"
            << std::flush;
  co_await pool.close();
}

}  // namespace velnor::backup
