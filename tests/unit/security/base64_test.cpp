/*
 * Checks base64 in both directions, with strict decoding: a text is accepted when it is exactly
 * what the encoder would write. Small tables fix the rules for padding, length and spare bits.
 * Larger generated inputs then drive the chunked, wide and scalar paths and compare them with the
 * input bytes or with a plain search of the alphabet. The generated bytes are encoded first, so
 * those decoding tests also rely on the encoder.
 */
#include "security/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velnor::security {
namespace {

// An empty optional means the text must be refused, which differs from an empty string, the valid
// result of decoding nothing.
struct Case {
  const char* text;
  std::optional<std::string> bytes;
};

// The spare bits must be zero: "Zg==" has 12 bits for one byte, so 4 are left over, and "Zh=="
// sets one of them. Accepting both would give one byte string two spellings.
TEST(Base64, DecodesOnlyCanonicalText) {
  const std::vector<Case> cases = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"Zm9vYg==", std::string("foob")},
      {"Zm9vYmE=", std::string("fooba")},
      {"Zm9vYmFy", std::string("foobar")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"AAAA", std::string(3, '\0')},
      {"Zh==", std::nullopt},        // low bits of the last symbol set
      {"Zm9=", std::nullopt},        // low bits of the last symbol set
      {"Zg=", std::nullopt},         // length not a multiple of 4
      {"Zg", std::nullopt},          // padding missing
      {"Zm8", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},    // padding in the middle
      {"Zg=a", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm9v\r\nZm9v", std::nullopt},
      {" Zm9v", std::nullopt},
      {"Zm 9", std::nullopt},
      {"Zm-v", std::nullopt},
      {"Zm_v", std::nullopt},
      {"Zm9v=", std::nullopt},
      {"Zm9v====", std::nullopt},
      {"\xc3\xa9\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
  }
}

// Here padding itself is an error, so "Zg==" fails while "Zg" passes. A remainder of one symbol,
// as in "Z" or "Zm9vY", holds 6 bits, too few for a byte.
TEST(Base64, DecodesUnpaddedText) {
  const std::vector<Case> cases = {
      {"", std::string()},          {"Zg", std::string("f")},   {"Zm8", std::string("fo")},
      {"Zm9v", std::string("foo")}, {"Zh", std::nullopt},        {"Zm9", std::nullopt},
      {"Zg==", std::nullopt},       {"Z", std::nullopt},         {"Zm9vY", std::nullopt},
      {"Zm-v", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_base64_unpadded(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, EncodesBothAlphabets) {
  EXPECT_EQ(encode_base64(""), "");
  EXPECT_EQ(encode_base64("f"), "Zg==");
  EXPECT_EQ(encode_base64("fo"), "Zm8=");
  EXPECT_EQ(encode_base64("foobar"), "Zm9vYmFy");
  // These three bytes split into the values 62, 63, 62, 63, the two symbols in which the alphabets
  // differ.
  EXPECT_EQ(encode_base64("\xfb\xff\xbf"), "+/+/");
  EXPECT_EQ(encode_base64url("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(encode_base64url("f"), "Zg");
  EXPECT_EQ(encode_base64url("fo"), "Zm8");
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Since 131 is odd, 256 consecutive values of i give 256 different low bytes; adding i >> 8
  // shifts the next run, so a chunk that is swapped or repeated does not compare equal by chance.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 8));
  return s;
}

// Sizes around the chunk boundary of the streaming decoder, which works in 4096 groups.
TEST(Base64, ChunkedDecodingMatchesWholeDecoding) {
  // A chunk of 4096 groups is 16384 symbols or 12288 bytes, so the sizes fall just below, on and
  // just above one chunk, and on and above two.
  for (std::size_t n : {0, 1, 2, 3, 4, 12287, 12288, 12289, 12290, 24576, 24577, 100000}) {
    const std::string bytes = pattern(n);
    const std::string text = encode_base64(bytes);
    std::string collected;
    // Starts at a value that is no tested size, so the case of 0 bytes shows that the count is
    // really written.
    std::size_t decoded = 99;
    const bool ok = decode_base64_chunks(text, decoded, [&](const unsigned char* p, std::size_t k) {
      collected.append(reinterpret_cast<const char*>(p), k);
    });
    EXPECT_TRUE(ok) << n;
    EXPECT_EQ(decoded, n);
    EXPECT_EQ(collected, bytes) << n;
    EXPECT_EQ(decode_base64(text), bytes) << n;
  }
}

TEST(Base64, ChunkedDecodingRefusesABadSymbolInAnyChunk) {
  const std::string good = encode_base64(pattern(30000));
  // The 30000 bytes give 40000 symbols without padding. Positions 16383 and 16384 are the last
  // symbol of the first chunk and the first of the second; the final two lie in the last two
  // groups.
  for (std::size_t at : {std::size_t{0}, std::size_t{16383}, std::size_t{16384}, good.size() / 2,
                         good.size() - 5, good.size() - 1}) {
    std::string text = good;
    // The dash belongs to the URL alphabet, so the standard decoder must refuse it.
    text[at] = '-';
    std::size_t decoded = 0;
    EXPECT_FALSE(decode_base64_chunks(text, decoded, [](const unsigned char*, std::size_t) {}))
        << at;
    EXPECT_FALSE(decode_base64(text)) << at;
  }
  std::size_t decoded = 0;
  const auto ignore = [](const unsigned char*, std::size_t) {};
  EXPECT_FALSE(decode_base64_chunks("Zg==Zg==", decoded, ignore));
  EXPECT_FALSE(decode_base64_chunks("Zh==", decoded, ignore));
  EXPECT_FALSE(decode_base64_chunks("Zm9vY", decoded, ignore));
}

// Every byte value at every position but the last group (where "=" is padding) of the wide
// (eight-group) decoding path and of the scalar tail, against the plain definition of the
// alphabet.
TEST(Base64, EveryByteValueAtEveryPosition) {
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 144 bytes encode to 192 symbols, and the loop below changes positions 0 to 187.
  const std::string bytes = pattern(48 * 3);
  const std::string good = encode_base64(bytes);  // 48 groups, no padding
  for (std::size_t at = 0; at + 4 < good.size(); ++at) {
    for (int b = 0; b < 256; ++b) {
      std::string text = good;
      text[at] = static_cast<char>(b);
      // Searching a std::string does not match its terminator, so byte 0 is correctly taken as
      // outside the alphabet.
      const auto value = alphabet.find(static_cast<char>(b));
      const auto decoded = decode_base64(text);
      if (value == std::string::npos) {
        ASSERT_FALSE(decoded) << at << " " << b;
        continue;
      }
      ASSERT_TRUE(decoded) << at << " " << b;
      // The changed symbol carries six bits of the group's 24.
      std::string expected = bytes;
      const std::size_t group = at / 4;
      std::uint32_t x = (std::uint32_t{static_cast<unsigned char>(bytes[group * 3])} << 16) |
                        (std::uint32_t{static_cast<unsigned char>(bytes[group * 3 + 1])} << 8) |
                        static_cast<unsigned char>(bytes[group * 3 + 2]);
      // The first symbol of a group holds the top six bits. For position 5 the group is 1 and the
      // shift 12, so bits 12 to 17 are cleared and replaced by the new value.
      const unsigned shift = 18 - 6 * (at % 4);
      x = (x & ~(63u << shift)) | (static_cast<std::uint32_t>(value) << shift);
      expected[group * 3] = static_cast<char>(x >> 16);
      expected[group * 3 + 1] = static_cast<char>(x >> 8);
      expected[group * 3 + 2] = static_cast<char>(x);
      ASSERT_EQ(*decoded, expected) << at << " " << b;
    }
  }
}

// Every byte value, at every offset of a text long enough for the 64-byte blocks and the
// byte-by-byte rest of the check; the prefix ends exactly at the first other byte.
TEST(Base64, AlphabetCheckMatchesTheAlphabetForEveryByteAtEveryOffset) {
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  EXPECT_TRUE(is_base64_alphabet(""));
  // 150 bytes make two blocks of 64 and a rest of 22, so the offsets below reach both parts of the
  // check.
  std::string text(150, 'A');
  // The sign = counts as a member wherever it stands, here at 64 and 129: this check looks at
  // symbols, not at the form of the text.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = alphabet[i % alphabet.size()];
  ASSERT_TRUE(is_base64_alphabet(text));
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool member = alphabet.find(c) != std::string::npos;
    for (std::size_t at = 0; at < text.size(); ++at) {
      std::string probe = text;
      probe[at] = c;
      ASSERT_EQ(is_base64_alphabet(probe), member) << "byte " << byte << " at " << at;
      // With a foreign byte at 70 the prefix is 70; with a member there it is the full 150.
      ASSERT_EQ(base64_alphabet_prefix(probe), member ? probe.size() : at)
          << "byte " << byte << " at " << at;
    }
  }
}

}  // namespace
}  // namespace velnor::security
