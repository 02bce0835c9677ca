/*
 * Tests of a log file that changes with the UTC day and limits how many old files stay in its
 * folder. Most tests pass in a clock, so they choose the day and can cross midnight without
 * waiting. Construction prunes and opens the current day's file; a write that finds a new day
 * prunes again and moves on. With a limit of 14, 13 older files stay beside the one being written.
 */
#include "main/rolling_file.h"

#include "support/files.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

namespace velnor::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using velnor::test::read_file;
using velnor::test::TempDir;
using velnor::test::write_file;

// 17:00 UTC, so adding 7 hours lands exactly on midnight.
const auto kDec14 = sys_days(year(2026) / 12 / 14) + hours(17);

// Lists folders as well as files; the set makes comparisons independent of the directory's order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

TEST(RollingFile, NamesFilesByUtcDay) {
  TempDir dir;
  RollingFile file(dir.path(), "service", "jsonl", 14, [] { return kDec14; });
  EXPECT_EQ(file.file_name(kDec14), "service.2026-12-14.jsonl");
  // The name follows the time passed in, not the clock, which still says December 14. Month and
  // day are padded to two digits.
  EXPECT_EQ(file.file_name(sys_days(year(2027) / 1 / 5)), "service.2027-01-05.jsonl");
}

TEST(RollingFile, AppendsToTodaysFile) {
  TempDir dir;
  // Text already in the day's file must survive, as it would when a service restarts on the same
  // day.
  write_file(dir.path() / "service.2026-12-14.jsonl", "earlier\n");
  {
    RollingFile file(dir.path(), "service", "jsonl", 14, [] { return kDec14; });
    file.write("one\n");
    file.write("two\n");
  }
  EXPECT_EQ(read_file(dir.path() / "service.2026-12-14.jsonl"), "earlier\none\ntwo\n");
}

TEST(RollingFile, KeepsThirteenOldFilesBeforeOpeningToday) {
  TempDir dir;
  std::vector<std::string> old;
  for (int day = 1; day <= 20; ++day) {  // created oldest first
    old.push_back(fmt::format("service.2026-11-{:02}.jsonl", day));
    write_file(dir.path() / old.back(), "x\n");
  }
  RollingFile file(dir.path(), "service", "jsonl", 14, [] { return kDec14; });

  // Of 20 old files 13 may stay, so days 1 to 7 go; begin() + 7 is day 8.
  std::set<std::string> expected(old.begin() + 7, old.end());
  expected.insert("service.2026-12-14.jsonl");
  EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(RollingFile, CountsOnlyRegularFilesWithPrefixAndSuffix) {
  TempDir dir;
  // Each name lacks the "service" prefix or the ".jsonl" suffix. The folder made below has both,
  // but is not a regular file.
  const std::string others[] = {"notes.txt", "service.2026-01-01.log", "old-service.jsonl",
                                "service.jsonl.bak"};
  for (const auto& name : others) write_file(dir.path() / name, "keep\n");
  fs::create_directory(dir.path() / "service.folder.jsonl");
  // service-old.jsonl is a log file by the counting rule; it is the oldest, so it goes first.
  write_file(dir.path() / "service-old.jsonl", "x\n");
  // With service-old.jsonl this makes 14 counted files, one too many. That file is the oldest by
  // writing order and also sorts first by name, since '-' comes before '.'.
  for (int day = 1; day <= 13; ++day) {
    write_file(dir.path() / fmt::format("service.2026-11-{:02}.jsonl", day), "x\n");
  }
  RollingFile file(dir.path(), "service", "jsonl", 14, [] { return kDec14; });

  const auto names = names_in(dir.path());
  for (const auto& name : others) EXPECT_TRUE(names.contains(name)) << name;
  EXPECT_TRUE(names.contains("service.folder.jsonl"));
  EXPECT_FALSE(names.contains("service-old.jsonl"));
  EXPECT_TRUE(names.contains("service.2026-11-01.jsonl"));
  EXPECT_TRUE(names.contains("service.2026-12-14.jsonl"));
  // Four other files, the folder, 13 from November and today's: 4 + 1 + 14 = 19.
  EXPECT_EQ(names.size(), std::size(others) + 1 + 14);
}

TEST(RollingFile, SwitchesToTheNewDayAndPrunesAgain) {
  TempDir dir;
  for (int day = 1; day <= 13; ++day) {
    write_file(dir.path() / fmt::format("service.2026-11-{:02}.jsonl", day), "x\n");
  }
  auto now = kDec14;
  // The clock captures now by reference, so the assignment below moves the file's time.
  // Construction finds 13 old files and deletes none; at midnight December 14 counts as old too,
  // and November 1 goes.
  RollingFile file(dir.path(), "service", "jsonl", 14, [&] { return now; });
  file.write("before midnight\n");
  now = kDec14 + hours(7);  // 00:00 UTC on the 15th
  file.write("after midnight\n");

  const auto names = names_in(dir.path());
  EXPECT_EQ(names.size(), 14u);
  EXPECT_FALSE(names.contains("service.2026-11-01.jsonl"));
  EXPECT_EQ(read_file(dir.path() / "service.2026-12-14.jsonl"), "before midnight\n");
  EXPECT_EQ(read_file(dir.path() / "service.2026-12-15.jsonl"), "after midnight\n");
}

TEST(RollingFile, SplitsABatchAtMidnightAndPrunesAgain) {
  TempDir dir;
  for (int day = 1; day <= 13; ++day) {
    write_file(dir.path() / fmt::format("service.2026-11-{:02}.jsonl", day), "x\n");
  }
  // The clock is read once per line: the third line is the first of the new day.
  const std::vector<sys_time<system_clock::duration>> times = {
      kDec14, kDec14, kDec14, kDec14 + hours(7) - microseconds(1), kDec14 + hours(7),
      kDec14 + hours(8)};
  // Six reads are expected: one by the constructor and one for each of the five lines. A seventh
  // would make at() throw.
  std::size_t reads = 0;
  RollingFile file(dir.path(), "service", "jsonl", 14, [&] { return times.at(reads++); });
  const std::vector<std::string> first = {"one\n", "two\n"};
  file.write(first);
  const std::vector<std::string> second = {"three\n", "four\n", "five\n"};
  // "three" is stamped one microsecond before midnight and "four" exactly at it, so this single
  // batch has to be split between two files.
  file.write(second);

  EXPECT_EQ(reads, times.size());
  const auto names = names_in(dir.path());
  EXPECT_EQ(names.size(), 14u);
  EXPECT_FALSE(names.contains("service.2026-11-01.jsonl"));
  EXPECT_EQ(read_file(dir.path() / "service.2026-12-14.jsonl"), "one\ntwo\nthree\n");
  EXPECT_EQ(read_file(dir.path() / "service.2026-12-15.jsonl"), "four\nfive\n");
}

TEST(RollingFile, FailsWhenTheFolderIsMissing) {
  TempDir dir;
  // The constructor opens the file itself, so the error shows before any write, and it does not
  // create the missing folder.
  EXPECT_THROW(RollingFile(dir.path() / "absent", "service", "jsonl", 14), std::exception);
}

}  // namespace
}  // namespace velnor::main
