// Unicode helpers over UTF-8 text: character classes, counting, trimming and lower-casing.
//
// "Character" means a Unicode scalar value. Bytes that are not well-formed UTF-8 count as one
// character (standing for U+FFFD, in no class) per maximal ill-formed subpart, so every function
// here is total. The classes come
// from the Unicode database of the linked ICU. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velnor::security {

// An ASCII letter or digit, Alphabetic, or general category Nd, Nl or No.
bool is_letter_or_digit(char32_t c);

// The White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// General category Cc: U+0000..U+001F and U+007F..U+009F.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// True when `text` is well-formed UTF-8 throughout.
bool is_well_formed(std::string_view text);

// The number of characters of `text`.
std::size_t count_chars(std::string_view text);

// `text` without White_Space characters at either end; a view into `text`.
std::string_view trim_white_space(std::string_view text);

// The full Unicode lower-case mapping (root locale): one character may become several, and a
// capital sigma at the end of a word becomes the final small sigma.
std::string to_lower(std::string_view text);

}  // namespace velnor::security
