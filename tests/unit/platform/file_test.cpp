#include "platform/file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/access.h"
#include "support/files.h"

namespace velnor::platform {
namespace {

using velnor::test::mode_of;
using velnor::test::TempDir;

// Sets the process umask for one test and puts the old one back.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(NewFile, TakesItsFolderAccessWhateverTheUmask) {
  const struct {
    std::string_view sddl;
    unsigned file_mode;
  } cases[] = {{SDDL_PRIVATE, 0600}, {SDDL_USERS_READ, 0644}};
  Umask umask(077);
  for (const auto& c : cases) {
    TempDir tmp;
    set_security_descriptor(tmp.path(), c.sddl);
    const auto path = tmp.path() / "f.txt";
    NewFile file(path);
    file.write_all("hello");
    file.sync();
    file.close();
    EXPECT_EQ(mode_of(path), c.file_mode) << c.sddl;
    EXPECT_EQ(read_file(path), "hello");
  }
}

TEST(NewFile, RefusesAnExistingFile) {
  TempDir tmp;
  const auto path = tmp.path() / "f.txt";
  write_text(path, "old");
  try {
    NewFile file(path);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
    EXPECT_STREQ(e.what(), "File exists");
  }
  EXPECT_EQ(read_file(path), "old");
}

TEST(NewFile, WritesLargeBuffersWhole) {
  TempDir tmp;
  const auto path = tmp.path() / "big";
  const std::string bytes(3 * 1024 * 1024 + 17, 'x');
  {
    NewFile file(path);
    file.write_all(bytes);
  }
  EXPECT_EQ(read_file(path), bytes);
}

constexpr unsigned kStart = SYNC_FILE_RANGE_WRITE;
constexpr unsigned kWait =
    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

// The disk's answer to the write-back calls with the flags `failing_flags`; the others are
// the system's. Counts the answered calls.
std::atomic<unsigned> failing_flags{0};
std::atomic<int> failing_errno{0};
std::atomic<int> failed_calls{0};

int failing_sync_file_range(int fd, std::int64_t offset, std::int64_t nbytes, unsigned flags) {
  if (flags != failing_flags) return ::sync_file_range(fd, offset, nbytes, flags);
  ++failed_calls;
  errno = failing_errno;
  return -1;
}

// The kernel reports a write-back error to one call only, so the final sync cannot see it: a
// failure of either call of a step fails the write with the system's error. An answer that the
// file cannot be written back in ranges ends the write-behind, and the file is written whole.
TEST(NewFile, WriteBehindFailureFailsTheWrite) {
  const struct {
    int err;
    bool fails;
  } cases[] = {{EIO, true},     {ENOSPC, true}, {EDQUOT, true},  {EROFS, true},
               {ENOSYS, false}, {EINVAL, false}, {ESPIPE, false}, {EOPNOTSUPP, false}};
  const std::string chunk(4096, 'x');
  constexpr int kChunks = 8;
  for (const unsigned call : {kStart, kWait}) {
    for (const auto& c : cases) {
      const std::string name = std::error_code(c.err, std::system_category()).message() +
                               (call == kStart ? " on the start" : " on the wait");
      TempDir tmp;
      const auto path = tmp.path() / "f";
      failing_flags = call;
      failing_errno = c.err;
      failed_calls = 0;
      set_sync_file_range(failing_sync_file_range);
      int done = 0;  // chunks written
      try {
        NewFile file(path);
        file.write_behind(chunk.size());
        for (; done < kChunks; ++done) file.write_all(chunk);
        file.sync();
        file.close();
        EXPECT_FALSE(c.fails) << name << ": no error";
      } catch (const std::system_error& e) {
        EXPECT_TRUE(c.fails) << name << ": " << e.what();
        EXPECT_EQ(e.code().value(), c.err) << name;
      }
      set_sync_file_range(nullptr);
      // One answer ends the write: with an error, or with the write-behind off.
      EXPECT_EQ(failed_calls, 1) << name;
      // The first step only starts; the second waits for the first.
      EXPECT_EQ(done, !c.fails ? kChunks : call == kStart ? 0 : 1) << name;
      if (!c.fails) {
        EXPECT_EQ(read_file(path).size(), kChunks * chunk.size()) << name;
      }
    }
  }
}

TEST(ReplaceFile, MovesOverTheTarget) {
  TempDir tmp;
  write_text(tmp.path() / "a", "new");
  write_text(tmp.path() / "b", "old");
  replace_file(tmp.path() / "a", tmp.path() / "b");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "a"));
  EXPECT_EQ(read_file(tmp.path() / "b"), "new");
}

TEST(ReplaceFile, MissingSourceIsTheSystemError) {
  TempDir tmp;
  write_text(tmp.path() / "b", "old");
  try {
    replace_file(tmp.path() / "a", tmp.path() / "b");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_EQ(read_file(tmp.path() / "b"), "old");
}

TEST(RemoveInSteps, RemovesTheFileWhateverItsSize) {
  TempDir tmp;
  for (const std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{35}}) {
    write_text(tmp.path() / "f", std::string(size, 'x'));
    remove_in_steps(tmp.path() / "f", 10);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "f")) << size;
  }
  try {
    remove_in_steps(tmp.path() / "f", 10);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

// Shares exclude a lock alone, and a lock alone excludes everything, until its handle goes.
TEST(FolderLock, SharesExcludeALockAlone) {
  TempDir tmp;
  std::optional<FolderLock> first(tmp.path());
  std::optional<FolderLock> second(tmp.path());
  first->lock_shared();
  second->lock_shared();
  FolderLock alone(tmp.path());
  EXPECT_FALSE(alone.try_lock_alone());
  first.reset();
  EXPECT_FALSE(alone.try_lock_alone());
  second.reset();
  EXPECT_TRUE(alone.try_lock_alone());
  EXPECT_FALSE(FolderLock(tmp.path()).try_lock_alone());
}

TEST(FolderLock, MissingFolderIsTheSystemError) {
  TempDir tmp;
  try {
    FolderLock lock(tmp.path() / "missing");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

TEST(ReadFile, MissingFileIsTheSystemError) {
  TempDir tmp;
  try {
    read_file(tmp.path() / "missing");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
}

// Pages of `path` in the system's cache, by mincore over a mapping that touches none.
std::size_t cached_pages(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(path));
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  EXPECT_EQ(::mincore(map, size, resident.data()), 0);
  ::munmap(map, size);
  return static_cast<std::size_t>(
      std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
}

// What the next start reads of a database is what the disk holds, not the cache.
TEST(DropCachedPages, TheFileIsReadFromTheDiskAgain) {
  TempDir tmp;
  struct statfs fs {};
  ASSERT_EQ(::statfs(tmp.path().c_str(), &fs), 0);
  if (fs.f_type == TMPFS_MAGIC) GTEST_SKIP() << "on tmpfs the cache is the file";
  const auto path = tmp.path() / "data";
  write_text(path, std::string(std::size_t{1} << 20, 'd'));
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::fdatasync(fd), 0);  // clean pages only: dirty ones are not dropped
    ::close(fd);
  }
  ASSERT_EQ(read_file(path).size(), std::size_t{1} << 20);
  ASSERT_GT(cached_pages(path), 0u);
  drop_cached_pages(path);
  EXPECT_EQ(cached_pages(path), 0u);
  EXPECT_EQ(read_file(path), std::string(std::size_t{1} << 20, 'd'));
  EXPECT_NO_THROW(drop_cached_pages(tmp.path() / "missing"));
}

}  // namespace
}  // namespace velnor::platform
