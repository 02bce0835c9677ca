#include "security/base64.h"

#include <immintrin.h>

#include <array>
#include <cstdint>

namespace velnor::security {
namespace base64_detail {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Marks a byte outside the alphabet; sits above the 24 data bits of a group.
constexpr std::uint32_t kInvalid = 0x01000000;

// One table per position in a group, each value already shifted into place, so a group decodes
// with four loads and three ORs and a bad symbol shows as kInvalid in the result.
struct Tables {
  std::array<std::uint32_t, 256> t[4];
};

constexpr Tables make_tables() {
  Tables tables{};
  for (auto& t : tables.t) t.fill(kInvalid);
  for (std::uint32_t v = 0; v < 64; ++v) {
    const auto c = static_cast<unsigned char>(kStandard[v]);
    tables.t[0][c] = v << 18;
    tables.t[1][c] = v << 12;
    tables.t[2][c] = v << 6;
    tables.t[3][c] = v;
  }
  return tables;
}

constexpr Tables kTables = make_tables();

inline std::uint32_t group(const unsigned char* in) {
  return kTables.t[0][in[0]] | kTables.t[1][in[1]] | kTables.t[2][in[2]] | kTables.t[3][in[3]];
}

inline void store3(std::uint32_t x, unsigned char* out) {
  out[0] = static_cast<unsigned char>(x >> 16);
  out[1] = static_cast<unsigned char>(x >> 8);
  out[2] = static_cast<unsigned char>(x);
}

// Value of a symbol, or -1 (also for "=").
inline int symbol(char c) {
  const std::uint32_t v = kTables.t[3][static_cast<unsigned char>(c)];
  return v == kInvalid ? -1 : static_cast<int>(v);
}

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  for (; n >= 3; n -= 3, p += 3) {
    const std::uint32_t x = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    out += alphabet[x >> 18];
    out += alphabet[(x >> 12) & 63];
    out += alphabet[(x >> 6) & 63];
    out += alphabet[x & 63];
  }
  if (n > 0) {
    const std::uint32_t x = (std::uint32_t{p[0]} << 16) | (n == 2 ? std::uint32_t{p[1]} << 8 : 0);
    out += alphabet[x >> 18];
    out += alphabet[(x >> 12) & 63];
    if (n == 2) out += alphabet[(x >> 6) & 63];
    if (pad) out.append(n == 1 ? "==" : "=");
  }
  return out;
}

// Decodes the 2 or 3 symbols of an incomplete last group; the unused low bits must be zero.
bool decode_tail(const char* in, std::size_t symbols, unsigned char* out, std::size_t& n) {
  const int a = symbol(in[0]);
  const int b = symbol(in[1]);
  if (a < 0 || b < 0) return false;
  if (symbols == 2) {
    if ((b & 0x0F) != 0) return false;
    out[0] = static_cast<unsigned char>((a << 2) | (b >> 4));
    n = 1;
    return true;
  }
  const int c = symbol(in[2]);
  if (c < 0 || (c & 0x03) != 0) return false;
  out[0] = static_cast<unsigned char>((a << 2) | (b >> 4));
  out[1] = static_cast<unsigned char>(((b & 0x0F) << 4) | (c >> 2));
  n = 2;
  return true;
}

// Eight groups (32 symbols, 24 bytes) at a time with AVX2, after W. Muła and D. Lemire, "Faster
// Base64 Encoding and Decoding Using AVX2 Instructions": two nibble lookups classify every
// symbol (a symbol outside the alphabet, any byte >= 0x80 included, has a common bit in both),
// a third gives the offset from ASCII to its 6-bit value, and two multiply-adds and two
// shuffles pack the values. Returns the number of groups done; stops early at a bad symbol and
// leaves it to the scalar loop to reject. Every store is 32 bytes wide, so it runs only while
// at least 11 groups (33 bytes of output) remain.
__attribute__((target("avx2"))) std::size_t decode_quads_avx2(const unsigned char* in,
                                                             std::size_t quads,
                                                             unsigned char* out) {
  const __m256i lut_lo = _mm256_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B,
      0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B,
      0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0,
                                            0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2F);
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);

  std::size_t done = 0;
  for (; quads - done >= 11; done += 8, in += 32, out += 24) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(text, mask_2f);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i slash = _mm256_cmpeq_epi8(text, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(slash, hi_nibbles));
    const __m256i values = _mm256_add_epi8(text, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, pack_pairs);
    const __m256i groups = _mm256_madd_epi16(pairs, pack_quads);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
  }
  return done;
}

bool has_avx2() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}

}  // namespace

bool decode_quads(const char* in, std::size_t quads, unsigned char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  if (has_avx2()) {
    const std::size_t done = decode_quads_avx2(p, quads, out);
    p += done * 4;
    out += done * 3;
    quads -= done;
  }
  std::uint32_t bad = 0;
  // Checking once per call keeps the loop free of branches.
  for (std::size_t i = 0; i < quads; ++i, p += 4, out += 3) {
    const std::uint32_t x = group(p);
    bad |= x;
    store3(x, out);
  }
  return (bad & kInvalid) == 0;
}

bool decode_last_quad(const char* in, unsigned char* out, std::size_t& n) {
  if (in[3] != '=') {
    n = 3;
    return decode_quads(in, 1, out);
  }
  if (in[2] != '=') return decode_tail(in, 3, out, n);
  return decode_tail(in, 2, out, n);
}

}  // namespace base64_detail

std::optional<std::string> decode_base64(std::string_view text) {
  std::string out;
  if (text.size() % 4 != 0) return std::nullopt;
  out.resize(text.size() / 4 * 3);
  std::size_t decoded = 0;
  if (!text.empty()) {
    const std::size_t quads = text.size() / 4 - 1;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    if (!base64_detail::decode_quads(text.data(), quads, dst)) return std::nullopt;
    std::size_t n = 0;
    if (!base64_detail::decode_last_quad(text.data() + quads * 4, dst + quads * 3, n)) {
      return std::nullopt;
    }
    decoded = quads * 3 + n;
  }
  out.resize(decoded);
  return out;
}

std::optional<std::string> decode_base64_unpadded(std::string_view text) {
  const std::size_t rest = text.size() % 4;
  if (rest == 1) return std::nullopt;
  const std::size_t quads = text.size() / 4;
  std::string out(quads * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (!base64_detail::decode_quads(text.data(), quads, dst)) return std::nullopt;
  if (rest != 0) {
    std::size_t n = 0;
    if (!base64_detail::decode_tail(text.data() + quads * 4, rest, dst + quads * 3, n)) {
      return std::nullopt;
    }
  }
  return out;
}

namespace {

// Bytes of `chunk` inside [lo, hi]; a byte >= 0x80 is negative to the signed compares, so it
// falls inside no range of the alphabet.
inline __m128i in_range(__m128i chunk, char lo, char hi) {
  return _mm_and_si128(_mm_cmpgt_epi8(chunk, _mm_set1_epi8(static_cast<char>(lo - 1))),
                       _mm_cmplt_epi8(chunk, _mm_set1_epi8(static_cast<char>(hi + 1))));
}

inline __m128i alphabet_mask(__m128i chunk) {
  const __m128i letters = _mm_or_si128(in_range(chunk, 'A', 'Z'), in_range(chunk, 'a', 'z'));
  const __m128i signs = _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('+')),
                                     _mm_cmpeq_epi8(chunk, _mm_set1_epi8('=')));
  // "/" comes just before "0".
  return _mm_or_si128(_mm_or_si128(letters, signs), in_range(chunk, '/', '9'));
}

}  // namespace

namespace {

// The AVX2 form of alphabet_mask, 32 bytes at a time.
__attribute__((target("avx2"))) inline __m256i in_range_avx2(__m256i chunk, char lo, char hi) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(chunk, _mm256_set1_epi8(static_cast<char>(lo - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(hi + 1)), chunk));
}

__attribute__((target("avx2"))) inline __m256i alphabet_mask_avx2(__m256i chunk) {
  const __m256i letters =
      _mm256_or_si256(in_range_avx2(chunk, 'A', 'Z'), in_range_avx2(chunk, 'a', 'z'));
  const __m256i signs = _mm256_or_si256(_mm256_cmpeq_epi8(chunk, _mm256_set1_epi8('+')),
                                        _mm256_cmpeq_epi8(chunk, _mm256_set1_epi8('=')));
  return _mm256_or_si256(_mm256_or_si256(letters, signs), in_range_avx2(chunk, '/', '9'));
}

// Whole blocks of 64 bytes of alphabet from the start of `p`; stops before the block with the
// first other byte.
__attribute__((target("avx2"))) std::size_t alphabet_blocks_avx2(const char* p, std::size_t n) {
  std::size_t done = 0;
  for (; n - done >= 64; done += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + done));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + done + 32));
    const __m256i both = _mm256_and_si256(alphabet_mask_avx2(a), alphabet_mask_avx2(b));
    if (_mm256_movemask_epi8(both) != -1) break;
  }
  return done;
}

std::size_t alphabet_blocks_sse(const char* p, std::size_t n) {
  std::size_t done = 0;
  for (; n - done >= 64; done += 64) {
    __m128i all = _mm_set1_epi8(-1);
    for (int i = 0; i < 4; ++i) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done + 16 * i));
      all = _mm_and_si128(all, alphabet_mask(chunk));
    }
    if (_mm_movemask_epi8(all) != 0xFFFF) break;
  }
  return done;
}

}  // namespace

std::size_t base64_alphabet_prefix(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  // One test per 64 bytes keeps the loop free of branches that depend on the data; the block
  // that holds the first other byte is then read byte by byte.
  std::size_t i = base64_detail::has_avx2() ? alphabet_blocks_avx2(p, n) : alphabet_blocks_sse(p, n);
  while (i < n && (base64_detail::symbol(p[i]) >= 0 || p[i] == '=')) ++i;
  return i;
}

bool is_base64_alphabet(std::string_view text) { return base64_alphabet_prefix(text) == text.size(); }

std::string encode_base64(std::string_view bytes) {
  return base64_detail::encode(bytes, base64_detail::kStandard, true);
}

std::string encode_base64url(std::string_view bytes) {
  return base64_detail::encode(bytes, base64_detail::kUrlSafe, false);
}

}  // namespace velnor::security
