/*
 * Appends log lines to one file per UTC day and thins out old files before opening another. Both
 * `write` overloads compare the clock's day with `day_`; when they differ, `switch_day` prunes,
 * then opens. Only the constructor lets a failure of these steps out; later ones are reported on
 * standard error and writing goes on.
 */
#include "main/rolling_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <system_error>
#include <vector>

namespace velnor::main {

namespace fs = std::filesystem;

namespace {

// Creation time where the file system records one, else the last modification.
std::int64_t birth_nanos(const fs::path& path) {
  struct statx sx {};
  // A file whose times cannot be read gets 0, so it sorts as older than any file dated after 1970
  // and is pruned first.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return 0;
  const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// `clear` keeps a string's capacity, so `batch_` is swapped for an empty string once it holds more
// than this 1 MiB.
constexpr std::size_t kKeptBatchBytes = 1 << 20;

std::chrono::sys_days day_of(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::days>(time);
}

}  // namespace

RollingFile::RollingFile(fs::path folder, std::string prefix, std::string suffix,
                         std::size_t max_files, Clock clock)
    : folder_(std::move(folder)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      max_files_(max_files),
      clock_(std::move(clock)) {
  prune();
  open(day_of(clock_()));
}

RollingFile::~RollingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RollingFile::file_name(std::chrono::system_clock::time_point time) const {
  const std::chrono::year_month_day ymd{day_of(time)};
  return fmt::format("{}.{:04}-{:02}-{:02}.{}", prefix_, int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), suffix_);
}

void RollingFile::prune() const {
  struct Candidate {
    std::int64_t born;
    fs::path path;
  };
  std::vector<Candidate> files;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    // With the error code overload, an entry whose type cannot be read is skipped instead of
    // throwing.
    if (!entry.is_regular_file(ec) || !name.starts_with(prefix_) || !name.ends_with(suffix_)) {
      continue;
    }
    files.push_back({birth_nanos(entry.path()), entry.path()});
  }
  if (files.size() < max_files_) return;
  // Names break ties, so files created within one clock tick still go oldest first.
  std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
    return a.born != b.born ? a.born < b.born : a.path < b.path;
  });
  // Leaves room for the file about to be opened: with `max_files_` 14 and 16 files found, 16 - 13
  // = 3 are deleted and 13 stay.
  const std::size_t excess = files.size() - (max_files_ - 1);
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code ec;
    fs::remove(files[i].path, ec);
    if (ec) {
      std::cerr << "Failed to remove old log file " << files[i].path.string() << ": "
                << ec.message() << "\n";
    }
  }
}

void RollingFile::open(std::chrono::sys_days day) {
  const fs::path path = folder_ / file_name(day);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  // The old descriptor is closed only once the new one exists, so a throw above leaves `fd_`
  // usable.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  day_ = day;
}

void RollingFile::switch_day(std::chrono::sys_days today) {
  day_ = today;  // a failed switch is reported once, not at every line of the day
  // Pruning can throw too, when the folder cannot be listed; the open is then skipped and lines go
  // to the previous file until the next day change.
  try {
    prune();
    open(today);
  } catch (const std::exception& e) {
    std::cerr << "Couldn't create writer for logs: " << e.what() << "\n";
  }
}

void RollingFile::append(std::string_view text) {
  while (!text.empty()) {
    // One call may take only part of the text: if 4 of 10 bytes are written, the loop goes round
    // again with the other 6. An interrupted call is repeated; after any other failure the rest of
    // the text is dropped.
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::cerr << "Failed to write log line: " << std::generic_category().message(errno)
                << "\n";
      return;
    }
    text.remove_prefix(std::size_t(n));
  }
}

void RollingFile::sync() {
  if (::fdatasync(fd_) != 0) {
    std::cerr << "Failed to sync log file: " << std::generic_category().message(errno) << "\n";
  }
}

void RollingFile::write(std::string_view line) {
  const auto today = day_of(clock_());
  if (today != day_) switch_day(today);
  append(line);
}

void RollingFile::write(std::span<const std::string> lines) {
  batch_.clear();
  for (const auto& line : lines) {
    // Read for each line, so a batch that crosses midnight is split, and a line's file follows the
    // time of writing, not of logging.
    const auto today = day_of(clock_());
    if (today != day_) {
      append(batch_);  // the earlier lines belong to the old day's file
      batch_.clear();
      switch_day(today);
    }
    batch_ += line;
  }
  append(batch_);
  // A burst must not keep its buffer for the rest of the process.
  if (batch_.capacity() > kKeptBatchBytes) std::string().swap(batch_);
}

}  // namespace velnor::main
