#include "common/log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>

namespace velnor::common::log {

namespace {

struct Logger {
  Filter filter;
  Sink sink;
};

// Installed once and never freed, so a reader never sees it go away.
std::atomic<const Logger*> g_logger{nullptr};

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct ParsedLevel {
  bool ok = false;
  std::optional<Level> max;  // nullopt: "off"
};

ParsedLevel parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : kLevels) {
    if (iequals(text, name)) return {true, level};
  }
  return {iequals(text, "off"), std::nullopt};
}

bool valid_target(std::string_view target) {
  // Targets are module paths: printable ASCII without the characters of span syntax.
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return c > ' ' && c < 0x7f && c != '=' && c != '[' && c != ']' && c != '{' && c != '}' &&
           c != '"';
  });
}

std::string timestamp_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(time);
  const auto secs = time_point_cast<seconds>(micros);
  auto frac = (micros - secs).count();
  auto whole = secs;
  if (frac < 0) {  // before 1970: keep the fraction positive
    frac += 1'000'000;
    whole -= seconds(1);
  }
  std::time_t t = system_clock::to_time_t(whole);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", tm, frac);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const auto item = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (item.empty()) continue;

    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (const auto level = parse_level(item); level.ok) {
        filter.directives_.push_back({"", level.max});
      } else if (valid_target(item)) {
        filter.directives_.push_back({std::string(item), Level::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    const auto target = trim(item.substr(0, eq));
    const auto level = parse_level(trim(item.substr(eq + 1)));
    if (!valid_target(target) || !level.ok) return std::nullopt;
    filter.directives_.push_back({std::string(target), level.max});
  }
  if (filter.directives_.empty()) return std::nullopt;
  // Longest first; among equal targets the later directive wins.
  std::reverse(filter.directives_.begin(), filter.directives_.end());
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     return a.target.size() > b.target.size();
                   });
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) return d.max && level <= *d.max;
  }
  return false;
}

bool install(Filter filter, Sink sink) {
  auto* logger = new Logger{std::move(filter), std::move(sink)};
  const Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel)) {
    delete logger;
    return false;
  }
  return true;
}

bool enabled(Level level, std::string_view target) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->filter.enabled(level, target)) return;
  logger->sink(format_line(std::chrono::system_clock::now(), level, target, message, fields));
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields) {
  nlohmann::ordered_json object_fields = nlohmann::ordered_json::object();
  object_fields["message"] = message;
  for (const auto& field : fields) {
    std::visit([&](const auto& v) { object_fields[std::string(field.name)] = v; },
               field.value.get());
  }
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["timestamp"] = timestamp_text(time);
  line["level"] = level_name(level);
  line["fields"] = std::move(object_fields);
  line["target"] = target;
  // Invalid UTF-8 in a message must not lose the event.
  std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text.push_back('\n');
  return text;
}

}  // namespace velnor::common::log
