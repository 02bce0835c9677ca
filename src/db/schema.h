// Opening the server's database: the pool settings, the schema, its migration and the meta
// rows. `open_database` may run in any number of tasks at once; each call makes a new,
// independent pool that its caller owns (and closes).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "config/config.h"
#include "db/pool.h"

namespace velnor::db {

// Creates the private data directory, opens the pool (SQLite "sync.sqlite" in `data_dir`, or
// the PostgreSQL database of `config.database_url` when `config.database` is "postgres"),
// sets SQLite's journal mode and connection pragmas, then in one transaction creates what is
// missing of the schema (read from the catalog), adds vn_events.source_ip where missing, seeds
// the meta rows where missing and requires version "1" (else common::Error "数据库版本不受支持：
// <stored text>"). On a database that has all of it, the transaction only reads: on PostgreSQL
// it takes no lock that a row write of another connection holds or waits for. Opens that find
// something missing take turns (SQLite's write lock, a PostgreSQL advisory lock), so opens of
// one new database at once, in one process or several, all succeed. Errors are
// returned as they come; after a failure past the open, the transaction is rolled back and the
// pool closed first.
//
// `reading` is for a pool that only reads (a backup): on a SQLite file that holds the schema
// and meta rows already, the open checks them in a read snapshot and never takes the write
// lock, so a long write of another connection does not hold it up; otherwise it is the same
// open.
enum class OpenFor { serving, reading };
asio::awaitable<DbPool> open_database(std::filesystem::path data_dir, config::Config config,
                                      OpenFor use = OpenFor::serving);

// For the serving process, before its first open: on SQLite drops what the system caches of
// the database file and its log (platform::drop_cached_pages), so that the recovery of the log
// and every read after it see what the disk holds. A process ended by a failed sync leaves
// pages there that the disk never got, and a commit chained behind them would be lost with
// them. Blocks; std::system_error on failure. Nothing on PostgreSQL.
void drop_cached_database(const std::filesystem::path& data_dir, const config::Config& config);

// A pool of one read-only connection on a SQLite copy that DbPool::copy_into made, set up as
// the server's connections are (the same page cache and memory map). It makes no file beside
// the copy; the copy's schema is not checked: it is the database's, as open_database left it.
asio::awaitable<DbPool> open_copy(std::filesystem::path file);

}  // namespace velnor::db
