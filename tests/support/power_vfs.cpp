/*
 * Wraps SQLite's default VFS and keeps, for each main database, log and journal file, a durable
 * image and a queue of the changes made since. Writes and truncations reach the real file at once
 * and join the queue; a sync moves queued changes into the image; restore writes the images back
 * over the real files, which is what discards unsynced work. One State for the process, guarded by
 * its mutex, holds the images, the armed faults and the counters.
 */
#include "support/power_vfs.h"

#include <sqlite3.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include "support/vfs_shim.h"

namespace velnor::test::power {
namespace {

namespace fs = std::filesystem;

// A write or a truncation not yet covered by a sync.
struct Op {
  bool truncate = false;
  sqlite3_int64 offset = 0;  // the new size for a truncation
  std::string data;
};

// One file as the disk holds it, and what has changed since.
struct Image {
  std::string durable;
  std::deque<Op> ops;
  std::uint64_t first = 0;  // the number of ops.front() among every op of the file
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  // Open files point into this map: its nodes stay in place as others are added, and no entry is
  // ever erased.
  std::map<std::string, Image> images;
  bool cut = false;
  Cut where = Cut::before_sync;
  int countdown = 0;  // 0: no cut armed
  bool hold = false;
  int held = 0;
  bool fail_next = false;
  int syncs = 0;
  int failed = 0;
  int opens = 0;
};

State& state() {
  static State s;
  return s;
}

// base must stay the first member, since SQLite passes a sqlite3_file* that of() casts back to the
// whole struct.
struct PowerFile {
  sqlite3_file base;
  sqlite3_file* real;  // right behind this, in the same allocation
  Image* image;        // nullptr for a file not kept (temporary ones)
  bool log;
};

sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs power_vfs;
sqlite3_io_methods power_methods;

PowerFile& of(sqlite3_file* f) { return *reinterpret_cast<PowerFile*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return of(f).real; }

// Call with mu held. It disarms the countdown and wakes both wait_for_cut and the held log syncs,
// which then fail.
void cut_now(State& s) {
  s.cut = true;
  s.countdown = 0;
  s.cv.notify_all();
}

void apply_op(std::string& durable, const Op& op) {
  const auto offset = static_cast<std::size_t>(op.offset);
  if (op.truncate) {
    durable.resize(offset);
    return;
  }
  // A write past the end fills the gap with zeros, as a file does: 4 bytes at offset 10 of an
  // 8-byte image make it 14 bytes long, with bytes 8 and 9 zero.
  if (durable.size() < offset + op.data.size()) durable.resize(offset + op.data.size());
  std::memcpy(durable.data() + offset, op.data.data(), op.data.size());
}

// Makes the ops of `image` numbered below `upto` durable, or with `lost` drops them: they
// never reach the disk.
void settle(Image& image, std::uint64_t upto, bool lost = false) {
  // Numbers run on as ops leave the queue, so a limit taken earlier stays right if another sync
  // settles some in between. With first at 5 and three ops queued (5, 6, 7), upto 6 takes one and
  // upto 8 takes all.
  while (!image.ops.empty() && image.first < upto) {
    if (!lost) apply_op(image.durable, image.ops.front());
    image.ops.pop_front();
    ++image.first;
  }
}

// Gives an empty string for a file that does not exist, so a file about to be created starts with
// an empty image.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int power_write(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
  State& s = state();
  if (of(f).image != nullptr) {
    std::lock_guard lock(s.mu);
    // The write that brings the count to zero is itself refused: with n at 1, the next write to a
    // kept file fails and none of it reaches the real file.
    if (s.countdown > 0 && s.where == Cut::before_write && --s.countdown == 0) cut_now(s);
    if (s.cut) return SQLITE_IOERR_WRITE;
  }
  const int rc = real_of(f)->pMethods->xWrite(real_of(f), data, n, offset);
  if (rc == SQLITE_OK && of(f).image != nullptr) {
    // Counted once it is done: a sync covers only writes that ended before it began.
    std::lock_guard lock(s.mu);
    of(f).image->ops.push_back(Op{false, offset, std::string(static_cast<const char*>(data), static_cast<std::size_t>(n))});
  }
  return rc;
}

int power_truncate(sqlite3_file* f, sqlite3_int64 size) {
  State& s = state();
  if (of(f).image != nullptr) {
    std::lock_guard lock(s.mu);
    // Truncations fail after a cut but do not count towards a before_write one.
    if (s.cut) return SQLITE_IOERR_TRUNCATE;
  }
  const int rc = real_of(f)->pMethods->xTruncate(real_of(f), size);
  if (rc == SQLITE_OK && of(f).image != nullptr) {
    std::lock_guard lock(s.mu);
    of(f).image->ops.push_back(Op{true, size, std::string()});
  }
  return rc;
}

int power_read(sqlite3_file* f, void* p, int n, sqlite3_int64 offset) {
  if (of(f).image != nullptr) {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (s.cut) return SQLITE_IOERR_READ;
  }
  return real_of(f)->pMethods->xRead(real_of(f), p, n, offset);
}

// Fixes at its start which ops it covers; those queued later, while it is held or in the real
// sync, get higher numbers and wait for another sync. For the log, an armed cut is tried first,
// then the hold, then the injected failure.
int power_sync(sqlite3_file* f, int flags) {
  Image* image = of(f).image;
  if (image == nullptr) return real_of(f)->pMethods->xSync(real_of(f), flags);
  State& s = state();
  std::unique_lock lock(s.mu);
  const std::uint64_t upto = image->first + image->ops.size();
  if (of(f).log) {
    if (s.countdown > 0 && s.where != Cut::before_write && --s.countdown == 0) {
      switch (s.where) {
        case Cut::before_sync:
          cut_now(s);
          break;
        case Cut::during_sync: {
          // Part of the writes reached the disk, in no particular order: here the first half.
          const std::uint64_t half = image->first + (upto - image->first) / 2;
          // With first at 10 and upto at 15, half is 12: ops 10 and 11 become durable and the
          // other three are lost.
          settle(*image, half);
          cut_now(s);
          break;
        }
        case Cut::after_sync:
          // The writes are durable here although the caller still gets an error, so they are
          // present after restore.
          settle(*image, upto);
          cut_now(s);
          break;
        case Cut::before_write:
          break;
      }
    }
    if (s.hold && !s.cut) {
      ++s.held;
      s.cv.notify_all();
      // Waiting releases the mutex, so other threads can go on writing meanwhile. A cut ends the
      // wait too, or a held sync would hang with the power off.
      s.cv.wait(lock, [&] { return !s.hold || s.cut; });
    }
    if (!s.cut && s.fail_next) {
      s.fail_next = false;
      ++s.failed;
      // Only the queue drops these ops; the real file keeps them, so reads return the data until
      // restore overwrites it.
      settle(*image, upto, true);
      s.cv.notify_all();
      return SQLITE_IOERR_FSYNC;
    }
  }
  if (s.cut) return SQLITE_IOERR_FSYNC;
  // The mutex is not held during the real sync, so other files and threads can go on; that is why
  // the cut is checked again afterwards.
  lock.unlock();
  const int rc = real_of(f)->pMethods->xSync(real_of(f), flags);
  lock.lock();
  if (s.cut) return SQLITE_IOERR_FSYNC;  // the power went before it was done
  if (rc != SQLITE_OK) return rc;
  settle(*image, upto);
  if (of(f).log) ++s.syncs;
  return SQLITE_OK;
}

int power_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  PowerFile& p = of(f);
  p.real = reinterpret_cast<sqlite3_file*>(&p + 1);
  p.image = nullptr;
  p.log = (flags & SQLITE_OPEN_WAL) != 0;
  const bool kept = name != nullptr && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL |
                                                 SQLITE_OPEN_MAIN_JOURNAL)) != 0;
  State& s = state();
  if (kept) {
    std::lock_guard lock(s.mu);
    if (s.cut) {
      // SQLite calls xClose after a failed open if pMethods is set; null prevents that for a real
      // file that was never opened.
      p.base.pMethods = nullptr;
      return SQLITE_IOERR;
    }
    // Handles on the same path share one image, so a sync through one covers writes made through
    // another.
    auto [it, added] = s.images.try_emplace(name);
    // A file met first here is taken as it lies.
    if (added) it->second.durable = read_file(name);
    p.image = &it->second;
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) ++s.opens;
  }
  const int rc = real_vfs->xOpen(real_vfs, name, p.real, flags, out);
  // Follows the real file's answer, so that SQLite closes the wrapper just when the real file
  // needs closing.
  p.base.pMethods = p.real->pMethods != nullptr ? &power_methods : nullptr;
  return rc;
}

int power_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    if (s.cut) return SQLITE_IOERR_DELETE;
    // Taken as on disk at once: the files of a closed database only.
    if (auto it = s.images.find(name); it != s.images.end()) {
      // The entry stays with empty content, so restore leaves an empty file at this path.
      it->second.durable.clear();
      it->second.ops.clear();
    }
  }
  return real_vfs->xDelete(real_vfs, name, sync_dir);
}

void make_methods() {
  power_methods = forwarding_methods<real_of>();
  power_methods.xRead = power_read;
  power_methods.xWrite = power_write;
  power_methods.xTruncate = power_truncate;
  power_methods.xSync = power_sync;
  // No memory-mapped reads: every read of a kept file goes through power_read.
  power_methods.xFetch = [](sqlite3_file*, sqlite3_int64, int, void** p) {
    *p = nullptr;
    // A null pointer with SQLITE_OK means that there is no mapping, and SQLite falls back on
    // xRead.
    return SQLITE_OK;
  };
  power_methods.xUnfetch = [](sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; };
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Must come before the registration below: after it, this lookup would return the wrapper,
    // which would then call itself.
    real_vfs = sqlite3_vfs_find(nullptr);
    power_vfs = *real_vfs;
    power_vfs.zName = "power";
    // SQLite allocates this many bytes per open file, enough for the wrapper and the real file's
    // struct that power_open places behind it.
    power_vfs.szOsFile = static_cast<int>(sizeof(PowerFile)) + real_vfs->szOsFile;
    power_vfs.xOpen = power_open;
    power_vfs.xDelete = power_delete;
    make_methods();
    sqlite3_vfs_register(&power_vfs, 1);
  });
}

void cut_at(Cut where, int n) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.where = where;
  // Replaces a cut armed before; 0 disarms it.
  s.countdown = n;
}

void cut() {
  State& s = state();
  std::lock_guard lock(s.mu);
  cut_now(s);
}

bool is_cut() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.cut;
}

void wait_for_cut() {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.cut; });
}

void restore() {
  State& s = state();
  std::lock_guard lock(s.mu);
  for (auto& [path, image] : s.images) {
    image.ops.clear();
    image.first = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(image.durable.data(), static_cast<std::streamsize>(image.durable.size()));
    // The name loses its last four characters: "x.db-wal" leads to "x.db-shm".
    if (path.ends_with("-wal")) {
      std::error_code ec;
      fs::remove(path.substr(0, path.size() - 4) + "-shm", ec);
    }
  }
  // The counters are not reset, so held, syncs, failed and opens count on across restores.
  s.cut = false;
  s.countdown = 0;
  s.hold = false;
  s.fail_next = false;
}

void hold_log_syncs(bool on) {
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    s.hold = on;
  }
  s.cv.notify_all();
}

int held_log_syncs() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.held;
}

void wait_for_held_log_syncs(int n) {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.held >= n; });
}

void fail_next_log_sync() {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Stays armed until a log sync takes it or restore clears it.
  s.fail_next = true;
}

int log_syncs() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.syncs;
}

int failed_log_syncs() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.failed;
}

int database_opens() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.opens;
}

}  // namespace velnor::test::power
