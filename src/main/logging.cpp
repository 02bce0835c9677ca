/*
 * Emitted events pass through three objects: the logger's callback pushes each line into the
 * queue, and the queue's writer thread hands batches to the rolling file. The queue's callbacks
 * own the file, and the logger's callbacks share the queue with the guard, so both outlive the
 * guard's release.
 */
#include "main/logging.h"

#include "config/files.h"
#include "main/line_queue.h"
#include "main/rolling_file.h"

#include <cstdlib>

namespace velnor::main {

LogGuard::LogGuard(std::shared_ptr<LineQueue> queue) : queue_(std::move(queue)) {}
LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard::~LogGuard() {
  // A moved-from guard holds a null pointer and must not stop the queue.
  if (queue_) queue_->stop();
}

common::log::Filter filter_from_env() {
  if (const char* value = std::getenv(kLogFilterVariable)) {
    if (auto filter = common::log::Filter::parse(value)) return *std::move(filter);
  }
  // Dereferenced without a check, so DEFAULT_LOG_FILTER must always parse.
  return *common::log::Filter::parse(common::log::DEFAULT_LOG_FILTER);
}

LogGuard init_logging(const std::filesystem::path& data_dir) {
  const auto folder = data_dir / "logs";
  config::ensure_private_dir(folder);
  auto file = std::make_shared<RollingFile>(folder, "service", "jsonl", kMaxLogFiles);
  auto queue = std::make_shared<LineQueue>(
      kLogQueueLines,
      LineQueue::BatchWriter([file](std::span<const std::string> lines) { file->write(lines); }),
      [file] { file->sync(); });
  // The logger stays installed; once the guard has stopped the queue, it drops every line.
  common::log::install(
      filter_from_env(), [queue](std::string line) { queue->push(std::move(line)); },
      [queue] { queue->flush(kLogFlushLimit); });
  return LogGuard(std::move(queue));
}

}  // namespace velnor::main
