// The first initialisation of an instance, in two phases around initialization.pending.
//
// The first administrator and the database's bootstrap marker are committed in one transaction,
// and config.json is written only after that commit; the pending file, written before the
// database is touched, records the configuration and the marker in between. An interrupted
// initialisation is completed (the marker is in the database) or discarded (it is not) by
// `resume_pending_init` at the next start. Nothing here logs or writes audit events.
//
// Each call opens a pool of its own and closes it (awaiting the close) before config.json or
// the pending file is touched. Calls for one data directory must not overlap within a process
// (the setup server serialises its submissions); across processes the no-op update of the
// `admin_lock` meta row orders the transactions.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "db/pool.h"

namespace velnor::setup {

// True when data_dir/config.json is an entry whose metadata can be read.
bool config_exists(const std::filesystem::path& data_dir);

// Validates `config`, refuses an existing config.json ("已经配置，不能重复初始化"), prepares the
// data directory, opens the database, writes initialization.pending, creates the administrator
// named by the string members "name" and "password" of `admin` (create_first_admin), closes the
// pool, then saves config.json and removes the pending file. A failure of the account step
// removes the pending file again; a failure to save config.json leaves it for the next start.
boost::asio::awaitable<void> initialize_instance(std::filesystem::path data_dir,
                                                 config::Config config, nlohmann::json admin);

// In one transaction on `pool`: locks the admin_lock row, requires an empty vn_users
// ("数据库已有账号，不能重复初始化；已有实例请保留配置后启动"), inserts the active administrator
// (the name trimmed and checked by validate_username, the password hashed as given) and sets
// the bootstrap_marker meta row to `marker`.
boost::asio::awaitable<void> create_first_admin(db::DbPool pool, const nlohmann::json& admin,
                                                std::string marker);

// Completes or discards an interrupted initialisation: nothing to do unless
// initialization.pending is a regular file. Its config's database is asked for the bootstrap
// marker; when it matches, config.json is written from the file (unless one exists). Then the
// file is removed. A file that cannot be read or parsed, a database that cannot be reached and
// a failed write or removal are errors, and the file stays where the step failed before it.
boost::asio::awaitable<void> resume_pending_init(std::filesystem::path data_dir);

}  // namespace velnor::setup
