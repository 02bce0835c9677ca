/*
 * Turns events into JSON lines and passes them to one process-wide logger. install publishes a
 * filter, a sink and a flush through an atomic pointer; emit loads that pointer, asks the filter,
 * and only then formats the line and calls the sink on the same thread. Filter::parse orders its
 * directives so that the first match in Filter::enabled is the deciding one. The text is built by
 * appending to one string, with nlohmann's library called for doubles and malformed UTF-8.
 */
#include "common/log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <ctime>
#include <iterator>
#include <type_traits>

namespace velnor::common::log {

namespace {

// Read by many threads without a lock, which works because nothing changes it once g_logger points
// to it.
struct Logger {
  Filter filter;
  Sink sink;
  Flush flush;
};

// Installed once and never freed, so a reader never sees it go away.
std::atomic<const Logger*> g_logger{nullptr};

// The casts matter: std::isspace is undefined for a negative char, which bytes from 0x80 up can
// be.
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

// ok tells "off" from text that is no level, since max is empty in both cases.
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
    // Bytes from 0x80 up fail whether char is signed (negative, so below the space) or unsigned
    // (above 0x7f).
    return c > ' ' && c < 0x7f && c != '=' && c != '[' && c != ']' && c != '{' && c != '}' &&
           c != '"';
  });
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(time);
  // The cast truncates toward zero, so a time before 1970 leaves a negative remainder. For -1.25
  // s, secs is -1 and frac is -250000; the correction below gives -2 s and 750000, printed as
  // 23:59:58.750000.
  const auto secs = time_point_cast<seconds>(micros);
  auto frac = (micros - secs).count();
  auto whole = secs;
  if (frac < 0) {  // before 1970: keep the fraction positive
    frac += 1'000'000;
    whole -= seconds(1);
  }
  // The date and time of day change once a second: each thread keeps the last ones it printed.
  struct Second {
    std::time_t at = 0;
    std::string text;
  };
  thread_local Second last;
  const std::time_t t = system_clock::to_time_t(whole);
  // The check for empty text is needed because at starts as 0, which is itself a real second.
  if (last.text.empty() || last.at != t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    last.at = t;
    last.text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", tm);
  }
  char digits[6];
  // Filled from the last digit back, so leading zeros stay: 1234 microseconds become 001234.
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  out.push_back('"');
  out += last.text;
  out.push_back('.');
  out.append(digits, sizeof digits);
  out += "Z\"";
}

bool is_continuation(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
  return c >= lo && c <= hi;
}

// Well-formed UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
    // Lead bytes 0xc0 and 0xc1 could only start overlong forms, so they fall through to the
    // rejection. After four other lead bytes the second byte has a narrower range: 0xe0 and 0xf0
    // raise the lower bound against overlong forms, 0xed lowers the upper one to keep out
    // surrogates, and 0xf4 does so to stop at U+10FFFF.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // The length test comes first so that a sequence cut off at the end of the text is never read
    // past.
    if (std::size_t(end - p) < len || !is_continuation(p[1], lo, hi)) return false;
    for (std::size_t i = 2; i < len; ++i) {
      if (!is_continuation(p[i])) return false;
    }
    p += len;
  }
  return true;
}

// A JSON string as nlohmann's dump writes it without ensure_ascii.
void append_string(std::string& out, std::string_view s) {
  // Most texts are printable ASCII: one look and one copy.
  if (std::all_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
      })) {
    out.push_back('"');
    out += s;
    out.push_back('"');
    return;
  }
  if (!valid_utf8(s)) {
    // Rare: let the library apply its own U+FFFD replacement so the bytes stay identical.
    out += nlohmann::json(std::string(s))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes copied as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes of multi-byte characters are 0x80 or above, so they stay in the run and are copied
    // unescaped.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the clean bytes before the special one, then starts the next run after it. For a"b,
    // the quote at index 1 flushes a, run becomes 2, and the append after the loop writes b.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", unsigned(c)); break;
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_value(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          append_string(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no form for NaN or infinity.
          if (!std::isfinite(v)) {
            out += "null";
          } else {
            // The library's own shortest round-trip form, e.g. 0.1, 1e+300, -0.0 (short enough
            // for the string's inline buffer).
            out += nlohmann::json(v).dump();
          }
        } else {
          // Only the signed and unsigned 64-bit integers reach this branch.
          out += fmt::format_int(v).str();
        }
      },
      value.get());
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
  // Reached only for a value outside the enumerators.
  return "TRACE";
}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const auto item = trim(directives.substr(0, comma));
    // Without a further comma the rest becomes empty, which ends the loop after this item.
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (item.empty()) continue;

    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is tried as a level first, so "info" sets the level for every target and
      // cannot name a target. The empty target stored for it is a prefix of every string.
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
    // One bad directive rejects the whole text rather than being skipped.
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
    // The first match decides even when it says off. With "net=off,info" an error from "net.x" is
    // dropped, while an info event from "db" passes through the empty target. The match is a plain
    // prefix test, so "net" also covers "network". Lower enumerators are more severe, hence <=.
    if (target.starts_with(d.target)) return d.max && level <= *d.max;
  }
  return false;
}

bool install(Filter filter, Sink sink, Flush flush) {
  auto* logger = new Logger{std::move(filter), std::move(sink), std::move(flush)};
  const Logger* expected = nullptr;
  // Of several racing callers one wins the exchange; the others free their own Logger, which no
  // reader has seen. The release half makes the Logger's contents visible to the acquire loads
  // below.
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

void flush() {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  // A logger may be installed without a Flush, and calling an empty std::function would throw.
  if (logger != nullptr && logger->flush) logger->flush();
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
  // A repeated name keeps its first place and takes its last value, as in a JSON object
  // assigned key by key; a field named "message" replaces the message the same way.
  const auto last_named = [&](std::string_view name) -> const Value* {
    for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
      if (it->name == name) return &it->value;
    }
    return nullptr;
  };
  const auto seen_before = [&](std::size_t index) {
    const auto name = fields[index].name;
    // Reporting "message" as seen keeps it out of the loop below, since its value is already
    // written at the front.
    if (name == "message") return true;
    for (std::size_t i = 0; i < index; ++i) {
      if (fields[i].name == name) return true;
    }
    return false;
  };

  std::string out;
  // An estimate to spare reallocations, not a limit; the string still grows when escapes or long
  // values need it.
  out.reserve(160 + message.size() + target.size() + fields.size() * 32);
  out += "{\"timestamp\":";
  append_timestamp(out, time);
  out += ",\"level\":\"";
  out += level_name(level);
  out += "\",\"fields\":{\"message\":";
  if (const Value* replaced = last_named("message")) {
    append_value(out, *replaced);
  } else {
    append_string(out, message);
  }
  // Fields a=1, b=2, a=3 come out as "a":3,"b":2: the first a takes the last value, and the second
  // is skipped. Both lookups scan the fields linearly, so the cost grows with the square of their
  // number.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen_before(i)) continue;
    out.push_back(',');
    append_string(out, fields[i].name);
    out.push_back(':');
    append_value(out, *last_named(fields[i].name));
  }
  out += "},\"target\":";
  append_string(out, target);
  out += "}\n";
  return out;
}

}  // namespace velnor::common::log
