// Internal: a strict UTF-8 decoder for the helpers of this module.
//
// Each maximal subpart of an ill-formed sequence (as Unicode §3.9 delimits them for substitution)
// decodes to kIllFormed, a value outside Unicode that no character class contains; it stands for
// one U+FFFD. Pure; thread-safe.
#pragma once

namespace velnor::security::utf8 {

inline constexpr char32_t kIllFormed = 0x110000;

// Decodes the character at `p` (which must be before `end`) and advances `p` past it.
inline char32_t next(const unsigned char*& p, const unsigned char* end) {
  const unsigned char lead = *p++;
  if (lead < 0x80) return lead;
  int extra;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    c = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    c = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return kIllFormed;
  }
  for (int i = 0; i < extra; ++i) {
    if (p == end || *p < lo || *p > hi) return kIllFormed;
    c = (c << 6) | (*p++ & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return c;
}

}  // namespace velnor::security::utf8
