// The structured logger of a serving process: JSON lines in daily files under <data_dir>/logs.
//
// `init_logging` prepares the folder, opens today's file, starts the one writer thread and
// installs the process-wide logger of common/log.h with the filter taken from VELNOR_LOG.
// Events are formatted on the emitting thread; a full queue drops lines instead of waiting.
// common::log::flush waits until what is queued is written and synced, at most
// kLogFlushLimit. The returned guard keeps the writer alive; releasing it flushes what is
// queued (bounded, see LineQueue) and every later event is discarded. Call once per process,
// before serving.
#pragma once

#include "common/log.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

namespace velnor::main {

inline constexpr const char* kLogFilterVariable = "VELNOR_LOG";
inline constexpr std::size_t kLogQueueLines = 128000;
inline constexpr std::size_t kMaxLogFiles = 14;
inline constexpr std::chrono::milliseconds kLogFlushLimit{1000};

class LineQueue;

class LogGuard {
 public:
  explicit LogGuard(std::shared_ptr<LineQueue> queue);
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) = delete;
  ~LogGuard();  // stops the writer after the queued lines are written (bounded wait)

 private:
  std::shared_ptr<LineQueue> queue_;  // shared with the installed logger, which outlives us
};

// The filter of VELNOR_LOG when it is set and its directives parse, else DEFAULT_LOG_FILTER.
common::log::Filter filter_from_env();

// Fails, installing nothing, when the folder cannot be prepared or today's file not opened.
// When a logger is installed already, the new one is dropped silently.
LogGuard init_logging(const std::filesystem::path& data_dir);

}  // namespace velnor::main
