// The backups folder: which names count as backups, the listing order, and pruning by age and
// total size with its refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "backup/listing.h"
#include "security/text.h"
#include "support/files.h"

namespace velnor::backup {
namespace {

using test::TempDir;

constexpr std::string_view kUuid = "0123abcd-4567-4890-abcd-ef0123456789";

// Puts c in place of the first UUID digit, at index 7 just after "vnsync-". With a hex digit the
// name stays valid, and names differ only there, so their order is the order of c.
std::string name_of(char c) {
  std::string n = "vnsync-" + std::string(kUuid) + ".jsonl.gz";
  n[7] = c;
  return n;
}

TEST(BackupName, OnlyTheExactFormPasses) {
  struct Case {
    std::string name;
    bool ok;
  };
  // An accepted name has 52 bytes: 7 of prefix, 36 of UUID and 9 of extension. Hex digits may be
  // upper case, but prefix and extension may not. The row with a shifted hyphen keeps the length,
  // so only a check of hyphen positions refuses it.
  const Case cases[] = {
      {"vnsync-" + std::string(kUuid) + ".jsonl.gz", true},
      {"vnsync-0123ABCD-4567-4890-ABCD-EF0123456789.jsonl.gz", true},
      {"vnsync-" + std::string(kUuid) + ".jsonl.partial", false},
      {"VNSYNC-" + std::string(kUuid) + ".jsonl.gz", false},
      {"vnsync-" + std::string(kUuid) + ".jsonl.GZ", false},
      {"vnsync-" + std::string(kUuid) + "0.jsonl.gz", false},   // 53 bytes
      {"vnsync-" + std::string(kUuid.substr(1)) + ".jsonl.gz", false},  // 51 bytes
      {"vnsync-0123abcg-4567-4890-abcd-ef0123456789.jsonl.gz", false},
      {"vnsync-0123abc-d4567-4890-abcd-ef0123456789.jsonl.gz", false},
      {"vnsync-0123abcd-4567-4890-abcd-ef012345678-.jsonl.gz", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_backup_name(c.name), c.ok) << c.name;
}

// Each test gets its own temporary directory. The backups folder inside it does not exist until
// add() or the test creates it, which the tests of a missing folder rely on.
class BackupFolderTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return backups_dir(dir_.path()); }

  // A backup of `bytes` bytes whose last-write time is `age` seconds ago.
  void add(const std::string& name, std::size_t bytes, std::int64_t age) {
    std::filesystem::create_directories(folder());
    const auto path = folder() / name;
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    // The temporary stream above is already closed here, so no late write can replace the time
    // being set.
    set_time(path, security::now_unix() - age);
  }
  static void set_time(const std::filesystem::path& path, std::int64_t seconds) {
    // Access time first, then modification time. The value is absolute Unix seconds, unlike the
    // age that add() takes.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : list_backups(dir_.path())) out.push_back(e.name);
    return out;
  }

  TempDir dir_;
};

TEST_F(BackupFolderTest, MissingFolderListsEmpty) { EXPECT_TRUE(list_backups(dir_.path()).empty()); }

TEST_F(BackupFolderTest, NewestFirstThenGreaterName) {
  // a and b get the same age so that the name has to decide between them, and b, the greater,
  // comes first.
  add(name_of('a'), 3, 100);
  add(name_of('b'), 4, 100);
  add(name_of('c'), 5, 50);
  add(name_of('0'), 6, 200);
  const auto entries = list_backups(dir_.path());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, name_of('c'));
  EXPECT_EQ(entries[1].name, name_of('b'));
  EXPECT_EQ(entries[2].name, name_of('a'));
  EXPECT_EQ(entries[3].name, name_of('0'));
  EXPECT_EQ(entries[0].bytes, 5u);
  EXPECT_EQ(entries[0].created, static_cast<std::uint64_t>(security::now_unix() - 50));
  EXPECT_EQ(entries[0].to_json().dump(),
            R"({"bytes":5,"created":)" + std::to_string(entries[0].created) + R"(,"name":")" +
                name_of('c') + "\"}");
}

TEST_F(BackupFolderTest, PartialFilesLinksAndDirectoriesAreNotListed) {
  add(name_of('a'), 1, 10);
  add("vnsync-" + std::string(kUuid) + ".jsonl.partial", 1, 0);
  // The directory and the link carry valid names, so only their file type can keep them out of the
  // listing.
  std::filesystem::create_directories(folder() / name_of('d'));
  std::filesystem::create_symlink(folder() / name_of('a'), folder() / name_of('e'));
  add("other.txt", 1, 0);
  EXPECT_EQ(names(), std::vector<std::string>{name_of('a')});
}

TEST_F(BackupFolderTest, TimeBefore1970FailsTheListing) {
  add(name_of('a'), 1, 0);
  // Five seconds before the epoch. Pruning is expected to fail on it as well as listing.
  set_time(folder() / name_of('a'), -5);
  EXPECT_ANY_THROW(list_backups(dir_.path()));
  config::Config config;
  EXPECT_ANY_THROW(prune_backups(dir_.path(), config));
}

TEST_F(BackupFolderTest, AFileNamedBackupsFailsTheListing) {
  std::ofstream(folder()) << "x";
  EXPECT_ANY_THROW(list_backups(dir_.path()));
}

TEST_F(BackupFolderTest, PruneBySizeKeepsTheNewest) {
  constexpr std::size_t kMiB = 1 << 20;
  add(name_of('a'), 20 * kMiB, 10);   // newest
  add(name_of('b'), 20 * kMiB, 20);
  add(name_of('c'), 20 * kMiB, 30);
  config::Config config;
  config.backup_max_mb = 32;
  // a takes 20 MiB, and b would bring the total to 40, over the limit of 32, so b goes and the
  // older c with it.
  prune_backups(dir_.path(), config);
  EXPECT_EQ(names(), std::vector<std::string>{name_of('a')});
  // A single backup beyond both limits stays.
  config.backup_max_mb = 1;
  config.backup_days = 1;
  // Now 20 MiB against a limit of 1 and ten days against one, yet the newest backup is kept.
  set_time(folder() / name_of('a'), security::now_unix() - 10 * 86400);
  prune_backups(dir_.path(), config);
  EXPECT_EQ(names(), std::vector<std::string>{name_of('a')});
}

TEST_F(BackupFolderTest, PruneByAgeAtTheBoundary) {
  config::Config config;
  config.backup_days = 2;
  add(name_of('a'), 1, 0);
  // The 30 seconds of slack keep b inside the limit while the test runs. For c the passing time
  // only adds to its age.
  add(name_of('b'), 1, 2 * 86400 - 30);       // within the limit
  add(name_of('c'), 1, 2 * 86400 + 1);        // one second beyond (at the least)
  prune_backups(dir_.path(), config);
  EXPECT_EQ(names(), (std::vector<std::string>{name_of('a'), name_of('b')}));
}

TEST_F(BackupFolderTest, PruneWithoutFolderFailsAndWithEmptyFolderDoesNothing) {
  config::Config config;
  // Pruning needs the folder, while listing treats a missing one as empty.
  EXPECT_ANY_THROW(prune_backups(dir_.path(), config));
  std::filesystem::create_directories(folder());
  EXPECT_NO_THROW(prune_backups(dir_.path(), config));
}

}  // namespace
}  // namespace velnor::backup
