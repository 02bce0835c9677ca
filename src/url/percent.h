// Percent-encoding and -decoding of URL parts, byte by byte over UTF-8 text.
//
// Internal to the url module. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velnor::url::detail {

// The encode sets of the URL Standard; each one contains the one before it in this list,
// except kFragment, which extends kC0Control only.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// Appends `bytes` to `out`, writing every byte of `set` (and every non-ASCII byte) as "%XX".
void percent_encode(std::string& out, std::string_view bytes, EncodeSet set);

inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace velnor::url::detail
