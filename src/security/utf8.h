// Internal: the UTF-8 decoding of this module's helpers, through ICU.
//
// Each maximal subpart of an ill-formed sequence (as Unicode §3.9 delimits them for substitution)
// decodes to kIllFormed, a value outside Unicode that no character class contains; it stands for
// one U+FFFD. Pure; thread-safe.
#pragma once

#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace velnor::security::utf8 {

inline constexpr char32_t kIllFormed = 0x110000;

// Decodes the character at `p` (which must be before `end`) and advances `p` past it.
inline char32_t next(const unsigned char*& p, const unsigned char* end) {
  const auto length = static_cast<std::int32_t>(std::min<std::ptrdiff_t>(end - p, 4));
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(p, i, length, c);
  p += i;
  return c < 0 ? kIllFormed : static_cast<char32_t>(c);
}

}  // namespace velnor::security::utf8
