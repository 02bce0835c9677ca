#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "common/error.h"
#include "platform/access.h"

namespace velnor::platform {

namespace {

[[noreturn]] void throw_errno() { throw std::system_error(errno, std::system_category()); }

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// Closes `fd` on every path out of a scope.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() { ::close(fd_); }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;

 private:
  int fd_;
};

int system_sync_file_range(int fd, std::int64_t offset, std::int64_t nbytes, unsigned flags) {
  return ::sync_file_range(fd, offset, nbytes, flags);
}

std::atomic<SyncFileRange> sync_file_range_call{system_sync_file_range};

// The answers of a file (a pipe, some network or FUSE file systems) or a kernel that cannot
// write back a range: nothing was tried, so nothing is lost by going on without.
bool is_unsupported(int err) {
  return err == ENOSYS || err == EINVAL || err == ESPIPE || err == EOPNOTSUPP;
}

// Asks for [from, to) of `fd` to be written back with `flags`; false when the file cannot be
// written back in ranges. Any other failure is the write's: the error it reports is not
// reported again.
bool write_back(int fd, std::uint64_t from, std::uint64_t to, unsigned flags) {
  const SyncFileRange call = sync_file_range_call;
  const auto offset = static_cast<std::int64_t>(from);
  const auto nbytes = static_cast<std::int64_t>(to - from);
  if (call(fd, offset, nbytes, flags) == 0) return true;
  if (is_unsupported(errno)) return false;
  throw_errno();
}

constexpr unsigned kWaitForWrite =
    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

// One step of a write-behind to the new end `end`: starts the writing of [started, end), then
// waits for the step before it, [waited, started), so that the disk is kept busy with one step
// while the next is produced. False when the file cannot be written back in ranges.
bool write_back_step_to(int fd, std::uint64_t end, std::uint64_t& started,
                        std::uint64_t& waited) {
  bool ok = write_back(fd, started, end, SYNC_FILE_RANGE_WRITE);
  if (ok && started > waited) {
    ok = write_back(fd, waited, started, kWaitForWrite);
    waited = started;
  }
  started = end;
  return ok;
}

}  // namespace

void set_sync_file_range(SyncFileRange call) {
  sync_file_range_call = call != nullptr ? call : system_sync_file_range;
}

NewFile::NewFile(const std::filesystem::path& path) {
  const auto perms = static_cast<mode_t>(inherited_file_perms(folder_of(path)));
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perms);
  if (fd_ < 0) throw_errno();
  // The umask may have taken bits away; the folder decides, as inheritance would.
  if (::fchmod(fd_, perms) != 0) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::system_error(err, std::system_category());
  }
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

void NewFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno();
    }
    if (n == 0) throw common::Error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  if (step_ != 0 && written_ - started_ >= step_) write_back_step();
}

void NewFile::write_behind(std::uint64_t step) { step_ = step; }

void NewFile::write_back_step() {
  if (!write_back_step_to(fd_, written_, started_, waited_)) step_ = 0;
}

WriteBehind::WriteBehind(const std::filesystem::path& file, std::uint64_t step) : step_(step) {
  fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw_errno();
}

WriteBehind::~WriteBehind() { ::close(fd_); }

void WriteBehind::grown() {
  struct stat st {};
  if (!on_ || ::fstat(fd_, &st) != 0) return;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size - started_ < step_) return;
  on_ = write_back_step_to(fd_, size, started_, waited_);
}

void WriteBehind::finish() {
  struct stat st {};
  if (!on_ || ::fstat(fd_, &st) != 0) return;
  on_ = write_back(fd_, waited_, static_cast<std::uint64_t>(st.st_size), kWaitForWrite);
}

void NewFile::sync() {
  if (::fsync(fd_) != 0) throw_errno();
}

void NewFile::close() {
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) throw_errno();
}

void remove_in_steps(const std::filesystem::path& file, std::uint64_t step) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw_errno();
  const FdGuard closed(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno();
  for (auto size = static_cast<std::uint64_t>(st.st_size); size > 0;) {
    size -= std::min(size, step);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0 || ::fdatasync(fd) != 0) throw_errno();
  }
  if (::unlink(file.c_str()) != 0) throw_errno();
}

FolderLock::FolderLock(const std::filesystem::path& folder) {
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw_errno();
}

FolderLock::~FolderLock() { ::close(fd_); }

bool FolderLock::try_lock_alone() {
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) throw_errno();
  return false;
}

void FolderLock::lock_shared() {
  while (::flock(fd_, LOCK_SH) != 0) {
    if (errno != EINTR) throw_errno();
  }
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno();
  const int dir = ::open(folder_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw_errno();
  FdGuard guard(dir);
  if (::fsync(dir) != 0) throw_errno();
}

std::string read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno();
  FdGuard guard(fd);
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno();
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

void drop_cached_pages(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throw_errno();
  }
  const FdGuard guard(fd);
  // The call's own result, not errno.
  if (const int err = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); err != 0) {
    throw std::system_error(err, std::system_category());
  }
}

}  // namespace velnor::platform
