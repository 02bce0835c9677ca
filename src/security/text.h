// Time and free-text helpers used all over the server. Pure functions (`now_unix` reads the
// clock); thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velnor::security {

// Whole seconds since 1970-01-01T00:00:00Z, rounded down. A system clock set before 1970 is not
// supported: the call then throws common::Error("system time before Unix epoch"), ending the
// current operation.
std::int64_t now_unix();

// RFC 3339 text of a Unix time in UTC, offset written "+00:00", no fraction: for example
// "2026-12-14T00:00:00+00:00". Years outside 0..9999 carry their sign and at least four digits;
// times outside the years -262143..262142 are written as 1970-01-01T00:00:00+00:00.
std::string format_time(std::int64_t seconds);

// `text` without control characters (U+0000..U+001F, U+007F..U+009F), cut to its first `limit`
// characters, then without white space at either end. Reads no further than the limit.
std::string clean_text(std::string_view text, std::size_t limit);

// `text` without its trailing "/" characters (a public address as it is compared and
// published, a host header in the origin check).
constexpr std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace velnor::security
