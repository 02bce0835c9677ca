// ASCII helpers shared by the readers of the server (JSON escapes, URLs, query strings,
// addresses). Pure constexpr functions; thread-safe.
#pragma once

namespace velnor::common {

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace velnor::common
