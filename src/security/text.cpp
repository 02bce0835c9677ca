/*
 * Reads the clock, writes Unix times as calendar text and cleans free text in a single pass.
 * Formatting splits the seconds into a day count and a time of day, then turns the day count into
 * a date by integer arithmetic alone, without a time zone database or the C library's shared
 * state. Cleaning decodes one character at a time and stops at the limit, so its cost does not
 * grow with the text beyond it.
 */
#include "security/text.h"

#include <fmt/format.h>

#include <chrono>

#include "common/error.h"
#include "security/unicode.h"
#include "security/utf8.h"

namespace velnor::security {
namespace {

// -262143-01-01T00:00:00 and 262142-12-31T23:59:59, the first and last seconds written as such.
constexpr std::int64_t kFirstSecond = -8334601228800;
constexpr std::int64_t kLastSecond = 8210266876799;
constexpr std::int64_t kSecondsPerDay = 86400;

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count from 1970-01-01 (H. Hinnant's civil_from_days).
Civil civil_from_days(std::int64_t days) {
  // Moves day 0 to 0000-03-01. Years then begin in March, which puts the leap day last. For
  // 1970-01-01, days 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, hence day 1,
  // month 1 and year 369 + 1600 + 1 = 1970.
  days += 719468;
  // Division truncates towards zero; the shift makes it round down for negative days, keeping
  // `doe` in 0..146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

void append_char(std::string& out, const unsigned char* start, const unsigned char* end,
                 char32_t c) {
  if (c == utf8::kIllFormed) {
    out.append("\xEF\xBF\xBD");  // U+FFFD
  } else {
    out.append(reinterpret_cast<const char*>(start), end - start);
  }
}

}  // namespace

std::int64_t now_unix() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Tested on the raw ticks, because the cast below truncates towards zero and would turn half a
  // second before 1970 into 0.
  if (since_epoch.count() < 0) throw common::Error("system time before Unix epoch");
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::string format_time(std::int64_t seconds) {
  if (seconds < kFirstSecond || seconds > kLastSecond) seconds = 0;
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t of_day = seconds % kSecondsPerDay;
  // Times before 1970 leave a negative remainder: -1 becomes day -1 with 86399 seconds,
  // 1969-12-31T23:59:59.
  if (of_day < 0) {
    of_day += kSecondsPerDay;
    --days;
  }
  const Civil date = civil_from_days(days);
  const auto hour = of_day / 3600;
  const auto minute = of_day / 60 % 60;
  const auto second = of_day % 60;
  if (date.year >= 0 && date.year <= 9999) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", date.year, date.month,
                       date.day, hour, minute, second);
  }
  return fmt::format("{:+05}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", date.year, date.month, date.day,
                     hour, minute, second);
}

std::string clean_text(std::string_view text, std::size_t limit) {
  std::string out;
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = p + text.size();
  std::size_t kept = 0;
  std::size_t content_end = 0;  // end of `out` after its last character that is not white space
  while (p != end && kept < limit) {
    const auto start = p;
    const char32_t c = *p < 0x80 ? *p++ : utf8::next(p, end);
    // Dropped before counting, so control characters, tabs and line feeds included, use up none of
    // the limit.
    if (is_control(c)) continue;
    // Leading white space does count, although it is not written: two spaces and "ab" with limit 3
    // give "a".
    ++kept;
    if (is_white_space(c)) {
      if (!out.empty()) append_char(out, start, p, c);  // leading white space is trimmed
    } else {
      append_char(out, start, p, c);
      content_end = out.size();
    }
  }
  // Cuts trailing white space only; white space between other characters lies before
  // `content_end`.
  out.resize(content_end);
  return out;
}

}  // namespace velnor::security
