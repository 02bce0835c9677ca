/*
 * Classifies characters through ICU's property tables and walks UTF-8 with the module's shared
 * decoder, with shortcuts for ASCII. The walks end because each decoding step advances by at least
 * one byte, even over ill-formed input. Lower-casing instead converts the whole text to UTF-16 and
 * back.
 */
#include "security/unicode.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "security/utf8.h"

namespace velnor::security {

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  }
  const auto cp = static_cast<UChar32>(c);
  // Alphabetic covers letters, Chinese characters included, but not decimal digits or numbers such
  // as "²"; the general category below adds those.
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_well_formed(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = p + text.size();
  while (p != end) {
    if (*p < 0x80) {
      ++p;
    } else if (utf8::next(p, end) == utf8::kIllFormed) {
      return false;
    }
  }
  return true;
}

std::size_t count_chars(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = p + text.size();
  std::size_t n = 0;
  while (p != end) {
    if (*p < 0x80) {
      ++p;
    } else {
      utf8::next(p, end);
    }
    ++n;
  }
  return n;
}

std::string_view trim_white_space(std::string_view text) {
  const auto begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = begin + text.size();
  auto p = begin;
  // `end` doubles as "none found", since a character always starts before it.
  const unsigned char* first = end;  // start of the first character that is not white space
  const unsigned char* last = begin;  // end of the last such character
  while (p != end) {
    const auto start = p;
    if (!is_white_space(utf8::next(p, end))) {
      if (first == end) first = start;
      last = p;
    }
  }
  if (first == end) return text.substr(0, 0);
  return text.substr(first - begin, last - first);
}

std::string to_lower(std::string_view text) {
  // Ill-formed bytes become U+FFFD in this conversion, so the result can differ from the input in
  // more than letter case.
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the host's settings; under Turkish rules "I"
  // would become a dotless "ı".
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace velnor::security
