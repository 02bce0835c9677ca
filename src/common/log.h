// Structured events: a level, a target, a message and typed named fields.
//
// Every module emits through the functions below, e.g.
//   log::info("velnor_sync_server", "service started", {{"listen", addr}, {"database", db}});
// Until a logger is installed (only a serving process installs one) every event is dropped and
// `enabled` is one atomic load. With a logger, an event that its filter passes is formatted into
// one JSON line on the emitting thread and handed to the logger's sink; nothing is formatted for
// an event the filter drops. Wrap costly field computations in `if (log::enabled(...))`.
// All functions are thread-safe. String fields are views: they must stay alive for the call only.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velnor::common::log {

// Most severe first; a filter level passes its own level and everything more severe.
enum class Level { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// A field value; integers and floats become JSON numbers, bools JSON booleans, text strings.
class Value {
 public:
  using Variant = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

  Value(const char* text) : v_(std::string_view(text)) {}
  Value(std::string_view text) : v_(text) {}
  Value(const std::string& text) : v_(std::string_view(text)) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  Value(T n) : v_(static_cast<std::int64_t>(n)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T n) : v_(static_cast<std::uint64_t>(n)) {}
  template <std::floating_point T>
  Value(T d) : v_(static_cast<double>(d)) {}

  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

struct Field {
  std::string_view name;
  Value value;
};

// Directives "target=level", "target" (everything of target) or "level" (every target),
// comma-separated. A target matches event targets that begin with it; the longest matching
// directive decides. Levels: error, warn, info, debug, trace, off (any case).
class Filter {
 public:
  // nullopt when a directive does not parse or there is none.
  static std::optional<Filter> parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;            // empty: every target
    std::optional<Level> max;      // nullopt: off
  };
  std::vector<Directive> directives_;  // longest target first
};

// The server's own events at INFO and above, the SQL layer's at WARN and above, nothing else.
inline constexpr std::string_view DEFAULT_LOG_FILTER = "velnor_sync_server=info,velnor_sql=warn";

// Receives each finished line (ending in "\n"); called on the emitting thread, must not block.
using Sink = std::function<void(std::string line)>;
// Returns once the lines the sink received before the call are written out, or a bounded
// time has passed.
using Flush = std::function<void()>;

// Installs the process-wide logger. Returns false, dropping all three, when one is installed
// already; the installed logger stays until the process ends.
bool install(Filter filter, Sink sink, Flush flush = {});

// The installed logger's Flush: for a process about to end without its orderly shutdown.
void flush();

// True when an installed logger's filter passes the event.
bool enabled(Level level, std::string_view target);

// Emits one event (see the header comment).
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields = {});

// One JSON line: {"timestamp":...,"level":...,"fields":{"message":...,...},"target":...}\n
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields);

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, {fields.begin(), fields.size()});
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, {fields.begin(), fields.size()});
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, {fields.begin(), fields.size()});
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, {fields.begin(), fields.size()});
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Trace, target, message, {fields.begin(), fields.size()});
}

}  // namespace velnor::common::log
