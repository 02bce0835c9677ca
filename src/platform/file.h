// Small-file primitives of the operating system: a file created new for writing whose access
// comes from its folder, the write-behind of a file that another handle writes, the removal of
// a large file in steps, a lock on a folder, durable replacement of one file by another, and
// whole-file reading.
//
// Every operating-system failure is a std::system_error carrying the system's code and message
// and no text of ours. A NewFile, WriteBehind or FolderLock is used by one thread at a time;
// the free functions are thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velnor::platform {

// A file opened write-only that did not exist before. Its permissions are those a file in its
// folder inherits (inherited_file_perms), whatever the process umask. Closed on destruction.
class NewFile {
 public:
  // Fails (EEXIST) when `path` exists already.
  explicit NewFile(const std::filesystem::path& path);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Writes all of `bytes`, going on after partial and interrupted writes. A write that accepts
  // nothing fails with common::Error "failed to write whole buffer".
  void write_all(std::string_view bytes);
  // From now on hands what is written to the disk in steps of `step` bytes as it goes, and
  // waits, after each step, for the one before it to be on the disk. A large file's dirty pages
  // then stay within two steps, so its final `sync` is short and the flushes of other files
  // meanwhile (a database's commits) never wait behind all of it. The wait takes the disk's
  // write-back error, which the kernel reports once: a later `sync` would not see it, so a
  // failure fails the write (write_all throws it). Only a file system that cannot do this
  // (ENOSYS, EINVAL, ESPIPE, EOPNOTSUPP) ends the write-behind and lets the write go on.
  void write_behind(std::uint64_t step);
  // Flushes the content to the disk.
  void sync();
  // Closes the file and reports a failure of the close; the destructor then does nothing.
  void close();

 private:
  void write_back_step();

  int fd_ = -1;
  std::uint64_t written_ = 0;  // bytes written so far
  std::uint64_t step_ = 0;     // 0: no write-behind
  std::uint64_t started_ = 0;  // the end of what has been handed to the disk
  std::uint64_t waited_ = 0;   // the end of what is known to be on the disk
};

// The write-behind of NewFile for a file that another handle writes (SQLite, for a page copy),
// through a handle of its own: what the file grew by is handed to the disk in steps, and each
// step waits for the one before it, so that the file's dirty pages stay within two steps and
// the flushes of other files meanwhile (a database's commits) never wait behind all of it. A
// wait takes the disk's write-back error and throws it; a file system that cannot write back
// ranges (ENOSYS, EINVAL, ESPIPE, EOPNOTSUPP) ends the write-behind quietly.
class WriteBehind {
 public:
  WriteBehind(const std::filesystem::path& file, std::uint64_t step);
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // After writes through the other handle: hands a step of the new end to the disk.
  void grown();
  // Waits until all the file holds is on the disk (its pages, not its metadata).
  void finish();

 private:
  int fd_ = -1;
  std::uint64_t step_;
  std::uint64_t started_ = 0;  // the end of what has been handed to the disk
  std::uint64_t waited_ = 0;   // the end of what is known to be on the disk
  bool on_ = true;
};

// Removes a large file from its end in steps of `step` bytes, each flushed before the next, then
// the file. The blocks freed at once by a plain removal (and their discards, on a disk mounted
// with discard) make one large journal commit that every other file's sync waits behind; in
// steps each commit is small.
void remove_in_steps(const std::filesystem::path& file, std::uint64_t step);

// A lock on a folder, held by this handle until it is destroyed or the process ends (however
// it ends). Any number of holders share it, or one holds it alone.
class FolderLock {
 public:
  // Opens the folder; holds nothing yet.
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock alone at once, or returns false when another handle holds it.
  bool try_lock_alone();
  // Waits for a share of the lock; one held alone becomes a share (not atomically: another
  // may take it alone in between).
  void lock_shared();

 private:
  int fd_ = -1;
};

// Moves `from` over `to`, replacing an existing `to`, then flushes `to`'s folder so that the
// move survives a power cut. A failure of that last flush is reported although the move is done.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole content of the file at `path`.
std::string read_file(const std::filesystem::path& path);

// Drops the pages of the file at `path` that the system caches and holds as written
// (posix_fadvise POSIX_FADV_DONTNEED), so that the next reads come from the disk: after a
// failed write-back, pages the disk never got count as written and would be read back as if
// it had. Nothing when there is no such file.
void drop_cached_pages(const std::filesystem::path& path);

// The write-behind's system call, sync_file_range(2), in a form that tests can replace to
// answer as a failing disk does. Set it while no NewFile writes; nullptr puts the system's back.
using SyncFileRange = int (*)(int fd, std::int64_t offset, std::int64_t nbytes, unsigned flags);
void set_sync_file_range(SyncFileRange call);

}  // namespace velnor::platform
