// The daily log file: <prefix>.YYYY-MM-DD.<suffix> in one folder, dated in UTC.
//
// Before a file is opened (at construction and at each new day) old files are pruned: the
// regular files whose names begin with the prefix and end with the suffix are counted, and
// while there are `max_files` or more the oldest by creation time is deleted, so that with the
// file being opened at most `max_files` exist. Lines are appended as given.
// Not thread-safe: one writer thread owns it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace velnor::main {

class RollingFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Prunes, then opens (creates or appends to) today's file; fails with the system's error.
  RollingFile(std::filesystem::path folder, std::string prefix, std::string suffix,
              std::size_t max_files, Clock clock = std::chrono::system_clock::now);
  ~RollingFile();
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  // Appends `line`, switching to the new day's file first when the UTC date has changed. When
  // the new file cannot be opened, the failure goes to standard error and the line to the
  // current file.
  void write(std::string_view line);

  // Appends `lines` in order as `write` would one by one, with one write call for each run of
  // lines that fall on the same UTC day.
  void write(std::span<const std::string> lines);

  // Hands what was written to the disk (fdatasync); a failure goes to standard error.
  void sync();

  // The file name for the UTC day of `time`, e.g. service.2026-12-14.jsonl.
  std::string file_name(std::chrono::system_clock::time_point time) const;

 private:
  void prune() const;
  void open(std::chrono::sys_days day);
  void switch_day(std::chrono::sys_days today);
  void append(std::string_view text);

  std::filesystem::path folder_;
  std::string prefix_;
  std::string suffix_;
  std::size_t max_files_;
  Clock clock_;
  std::chrono::sys_days day_{};
  int fd_ = -1;
  std::string batch_;  // reused between batches
};

}  // namespace velnor::main
