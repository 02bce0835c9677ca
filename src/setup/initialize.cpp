/*
 * Sets up an instance across two stores that cannot commit together: the database, which receives
 * the first administrator, and config.json, whose presence marks the instance as configured. A
 * pending file written beforehand holds the configuration and a random marker, and the
 * administrator's transaction stores the same marker. After an interruption, equal markers show
 * that the account was committed and only the configuration is still to be written. Otherwise the
 * pending file is dropped and setup can start afresh.
 */
#include "setup/initialize.h"

#include <exception>
#include <string>
#include <system_error>

#include "api/request_helpers.h"
#include "common/error.h"
#include "config/files.h"
#include "config/validate.h"
#include "db/queries.h"
#include "db/records.h"
#include "db/schema.h"
#include "platform/file.h"
#include "security/password.h"
#include "security/random.h"
#include "security/text.h"
#include "security/unicode.h"
#include "security/validate.h"
#include "setup/pending.h"

namespace velnor::setup {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockAdmins = "UPDATE vn_meta SET value=value WHERE key='admin_lock'";
constexpr std::string_view kCountUsers = "SELECT COUNT(*) FROM vn_users";
// Replaces a marker left by an earlier attempt, so the key holds only the latest one.
constexpr std::string_view kSetMarker =
    "INSERT INTO vn_meta(key,value) VALUES('bootstrap_marker',$1) "
    "ON CONFLICT(key) DO UPDATE SET value=excluded.value";
constexpr std::string_view kGetMarker = "SELECT value FROM vn_meta WHERE key='bootstrap_marker'";

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  // A file that is already absent sets no error, so only a real failure to remove it throws.
  fs::remove(path, ec);
  if (ec) throw std::system_error(ec);
}

db::User first_admin(std::string name, std::string pass) {
  db::User user;
  user.id = security::new_uuid();
  // Must come before `name` is moved from on the next line.
  user.name_key = security::to_lower(name);
  user.name = std::move(name);
  user.pass = std::move(pass);
  user.role = "admin";
  user.status = "active";
  user.created = security::now_unix();
  return user;
}

}  // namespace

bool config_exists(const fs::path& data_dir) {
  std::error_code ec;
  return fs::exists(fs::status(data_dir / "config.json", ec));
}

asio::awaitable<void> create_first_admin(db::DbPool pool, const nlohmann::json& admin,
                                         std::string marker) {
  std::string name(security::trim_white_space(api::get_json_str(admin, "name")));
  security::validate_username(name);
  std::string password(api::get_json_str(admin, "password"));
  // Hashing is slow by design, so it finishes before the transaction opens and takes its lock.
  std::string pass = co_await security::hash_password(std::move(password));

  db::Transaction tx = co_await pool.begin();
  // Run before the count for the lock the write takes. With the count first, two concurrent setups
  // could both read zero and both add an administrator.
  co_await tx.execute(std::string(kLockAdmins));
  const db::Row count = co_await tx.fetch_one(std::string(kCountUsers));
  if (count.get_i64(0) != 0) {
    throw common::Error("数据库已有账号，不能重复初始化；已有实例请保留配置后启动");
  }
  co_await db::insert_user(tx, first_admin(std::move(name), std::move(pass)));
  // Shares the transaction with the account, so neither can be stored without the other.
  co_await tx.execute(std::string(kSetMarker), std::move(marker));
  co_await tx.commit();
}

asio::awaitable<void> initialize_instance(fs::path data_dir, config::Config config,
                                          nlohmann::json admin) {
  config::validate_config(config);
  if (config_exists(data_dir)) throw common::Error("已经配置，不能重复初始化");
  config::ensure_private_dir(data_dir);
  db::DbPool pool = co_await db::open_database(data_dir, config);

  const fs::path pending_path = data_dir / kPendingFileName;
  // The marker is new for each attempt, so one left in the database by an earlier attempt does not
  // match it.
  const Pending pending{config, security::new_random_token()};
  // C++ does not allow co_await inside a catch handler; the exception is kept here so that the
  // pool can be closed first.
  std::exception_ptr failure;
  try {
    // Must be on disk before the account is committed; otherwise a crash in between would leave an
    // administrator without any record of the configuration.
    config::atomic_write(pending_path, pending.serialize());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await pool.close();
    std::rethrow_exception(failure);
  }

  try {
    co_await create_first_admin(pool, admin, pending.marker);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await pool.close();
  if (failure) {
    std::error_code ignored;
    // An error here is ignored so that the caller sees the original failure.
    fs::remove(pending_path, ignored);
    std::rethrow_exception(failure);
  }

  // The order matters: if saving fails or the process stops, the pending file remains for
  // resume_pending_init. If only the removal is missed, that function finds config.json and just
  // deletes the leftover.
  config::save_config(config, data_dir);
  remove_file(pending_path);
}

asio::awaitable<void> resume_pending_init(fs::path data_dir) {
  const fs::path pending_path = data_dir / kPendingFileName;
  if (!regular_file_at(pending_path)) co_return;
  const Pending pending = Pending::deserialize(platform::read_file(pending_path));

  db::DbPool pool = co_await db::open_database(data_dir, pending.config);
  std::optional<db::Row> row;
  std::exception_ptr failure;
  try {
    row = co_await pool.fetch_optional(std::string(kGetMarker));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await pool.close();
  // Leaves before the removal below, so a failed query keeps the pending file for another try.
  if (failure) std::rethrow_exception(failure);

  // The marker is in the database only when the initialisation's transaction committed.
  if (row && row->get_text(0) == pending.marker && !config_exists(data_dir)) {
    config::save_config(pending.config, data_dir);
  }
  // Also reached when the markers differ or none is stored: that account was never committed, so
  // there is nothing to complete.
  remove_file(pending_path);
}

}  // namespace velnor::setup
