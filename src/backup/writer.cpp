#include "backup/writer.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "backup/gzip.h"
#include "backup/listing.h"
#include "backup/record.h"
#include "backup/snapshot.h"
#include "config/files.h"
#include "db/schema.h"
#include "platform/file.h"
#include "security/random.h"
#include "security/text.h"

namespace velnor::backup {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kWriteBehindStep = std::uint64_t{8} << 20;

constexpr std::string_view kIsolation = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY";

// Streams every row of `sql` through `decode` into the file; returns the number written.
template <class Decode>
asio::awaitable<std::uint64_t> copy_rows(db::Transaction& tx, GzipWriter& out, std::string sql,
                                         Decode decode) {
  std::uint64_t count = 0;
  db::RowStream rows = co_await tx.fetch_stream(std::move(sql));

  while (std::optional<db::Row> row = co_await rows.next()) {
    write_record(out, Record{decode(std::move(*row))});
    ++count;
  }
  co_return count;
}

// What exists of one write while it is under way; removed unless `release`d.
struct PartialFile {
  explicit PartialFile(std::filesystem::path p) : path(std::move(p)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  std::filesystem::path path;
  std::optional<platform::NewFile> file;
  std::optional<GzipWriter> gzip;
  bool keep = false;

  ~PartialFile() {
    gzip.reset();
    file.reset();
    if (!keep) ::unlink(path.c_str());  // a failure to delete is of no use to report
  }
};

// Tests hold a backup in the middle of its archive, its snapshot taken: the writer reads the
// FIFO named here to its end after the accounts.
constexpr const char* kHoldVariable = "VELNOR_TEST_BACKUP_HOLD";

void hold_for_test() {
  const char* fifo = std::getenv(kHoldVariable);
  if (fifo == nullptr) return;
  std::ifstream hold(fifo);
  hold.ignore(std::numeric_limits<std::streamsize>::max());
}

}  // namespace

asio::awaitable<std::filesystem::path> write_backup_file(db::DbPool& pool,
                                                         std::filesystem::path data_dir,
                                                         config::Config config) {
  const std::filesystem::path folder = backups_dir(data_dir);
  config::ensure_private_dir(folder);
  const std::string uuid = security::new_uuid();
  const std::filesystem::path final_path = folder / ("vnsync-" + uuid + ".jsonl.gz");
  const std::filesystem::path partial_path = folder / ("vnsync-" + uuid + ".jsonl.partial");

  PartialFile partial(partial_path);
  partial.file.emplace(partial_path);
  // Written back as it goes: a final flush of the whole file would hold up the database's own
  // commits meanwhile.
  partial.file->write_behind(kWriteBehindStep);
  GzipWriter& out = partial.gzip.emplace(*partial.file);

  // A read snapshot: on SQLite a deferred transaction, which never takes the write lock, so
  // the server goes on writing through its own connection meanwhile.
  db::Transaction tx = co_await pool.begin_read();
  if (config.database == "postgres") {
    std::string isolation(kIsolation);
    co_await tx.execute(std::move(isolation));
  }

  write_record(out, Record{Header{1, security::now_unix()}});
  // Queries and decoders are named: g++ 12 destroys class temporaries of a co_await twice.
  const auto user = [](db::Row row) { return db::User::from_row(row); };
  const auto bundle = [](db::Row row) { return db::Bundle::from_row(std::move(row)); };
  const auto event = [](db::Row row) { return db::Event::from_row(row); };
  std::string users_sql = "SELECT * FROM vn_users ORDER BY id";
  std::string bundles_sql = "SELECT * FROM vn_bundles ORDER BY user_id,namespace";
  std::string events_sql = "SELECT * FROM vn_events ORDER BY at,id";
  End end;
  end.users = co_await copy_rows(tx, out, std::move(users_sql), user);
  hold_for_test();
  end.bundles = co_await copy_rows(tx, out, std::move(bundles_sql), bundle);
  end.events = co_await copy_rows(tx, out, std::move(events_sql), event);
  write_record(out, Record{end});

  co_await tx.commit();
  out.finish();
  partial.gzip.reset();
  partial.file->sync();
  partial.file->close();
  platform::replace_file(partial_path, final_path);
  partial.keep = true;
  prune_backups(data_dir, config);
  co_return final_path;
}

asio::awaitable<std::filesystem::path> write_backup(std::filesystem::path data_dir,
                                                    config::Config config) {
  db::DbPool pool = co_await db::open_database(data_dir, config, db::OpenFor::reading);
  std::exception_ptr failed;
  std::optional<SnapshotFile> copy;
  if (config.database != "postgres") {
    // SQLite cannot restart its log while a reader holds a snapshot, so the snapshot is held
    // only for a page copy, at disk speed, and the archive is written from the copy. The log
    // then grows for seconds rather than for as long as the compression takes, and what it
    // grew by is copied back beside the clients, as any log is.
    try {
      const std::filesystem::path folder = backups_dir(data_dir);
      config::ensure_private_dir(folder);
      copy.emplace(folder);
      co_await pool.copy_into(copy->path());
    } catch (...) {
      failed = std::current_exception();
    }
    co_await pool.close();
    if (failed) std::rethrow_exception(failed);
    pool = co_await db::open_copy(copy->path());
  }
  std::filesystem::path path;
  try {
    path = co_await write_backup_file(pool, data_dir, config);
  } catch (...) {
    failed = std::current_exception();
  }
  co_await pool.close();
  if (failed) std::rethrow_exception(failed);
  co_return path;
}

}  // namespace velnor::backup
