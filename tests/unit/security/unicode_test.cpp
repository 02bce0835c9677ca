/*
 * Checks the character classes and the UTF-8 text helpers against fixed expectations. The class
 * tests walk lists of single code points, while the text tests pass whole UTF-8 strings and
 * compare a count or a resulting string. The cases sit on edges such as the neighbours of a range,
 * malformed bytes and letters whose case mapping depends on context. The tests share no state and
 * can run in any order.
 */
#include "security/unicode.h"

#include <gtest/gtest.h>

#include <vector>

namespace velnor::security {
namespace {

TEST(CharacterClasses, LetterOrDigit) {
  struct Case {
    char32_t c;
    bool expected;
  };
  // The class is wider than ASCII and wider than decimal digits: superscripts, fractions and
  // letter numbers pass. Spaces, symbols, U+0000 and the replacement character U+FFFD do not.
  const std::vector<Case> cases = {
      {U'a', true},  {U'Z', true},     {U'0', true},      {U'9', true},
      {U'中', true}, {U'é', true},     {U'ß', true},      {U'Σ', true},
      {U'ک', true},  {U'²', true},     {U'１', true},     {U'Ⅻ', true},   // superscript, fullwidth, Nl
      {U'½', true},  {U'٣', true},     {U'〇', true},
      {U'_', false}, {U'-', false},    {U'.', false},     {U'!', false},
      {U' ', false}, {U'\u00A0', false}, {U'\u3000', false}, {U'、', false},
      {U'😀', false}, {U'$', false},   {U'\u0000', false}, {U'\uFFFD', false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_letter_or_digit(c.c), c.expected) << std::hex << static_cast<unsigned>(c.c);
  }
}

TEST(CharacterClasses, WhiteSpaceIsExactlyTheProperty) {
  const std::vector<char32_t> white = {
      0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
      0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Near misses: 0x08 and 0x1F sit directly beside accepted values, and U+200B is a zero-width
  // space that lacks the White_Space property.
  for (char32_t c : {0x08, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x61}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(CharacterClasses, Control) {
  for (char32_t c : {0x00, 0x09, 0x1F, 0x7F, 0x85, 0x9F}) EXPECT_TRUE(is_control(c));
  for (char32_t c : {0x20, 0x7E, 0xA0, 0x200B}) EXPECT_FALSE(is_control(c));
}

TEST(Unicode, CountsScalarValues) {
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(count_chars("abc"), 3u);
  EXPECT_EQ(count_chars("中文"), 2u);
  EXPECT_EQ(count_chars("😀a"), 2u);
  EXPECT_EQ(count_chars("\xFF\xFE"), 2u);       // two ill-formed bytes
  EXPECT_EQ(count_chars("\xE4\xB8"), 1u);       // a truncated sequence
  // ED may not be followed by A0 in UTF-8, so no prefix of the sequence is valid and the three
  // bytes count one by one.
  EXPECT_EQ(count_chars("\xED\xA0\x80"), 3u);   // an encoded surrogate
}

TEST(Unicode, TrimsWhiteSpace) {
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(" a b "), "a b");
  EXPECT_EQ(trim_white_space("\u00A0\u3000名字\t\n"), "名字");
  // U+200B is not white space, so it survives trimming.
  EXPECT_EQ(trim_white_space("\u200Bx"), "\u200Bx");
}

TEST(Unicode, LowerCasesWithTheFullMapping) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const std::vector<Case> cases = {
      {"Alice", "alice"},
      {"ΟΔΟΣ", "οδος"},          // final sigma at the end of the word
      {"ΣΑΣ ΣΑΣ", "σας σας"},
      {"Σ", "σ"},                 // a lone capital sigma is no word end
      {"İ", "i\u0307"},           // one character becomes two
      {"ÀÉÎ中文_01", "àéî中文_01"},
      {"K", "k"},                 // KELVIN SIGN
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace velnor::security
