// The tokenizer: white space, literals, numbers and strings, and the positions of failures.
// Positions are computed only when a failure is reported, from the byte offset.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <charconv>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "json/codes.h"
#include <unicode/utf8.h>

#include "common/ascii.h"
#include "json/reader.h"

namespace velnor::json {
namespace {

// Turns JSON bytes into literals, numbers and strings through one cursor, `pos_`, which moves
// forward except when a string is decoded a second time. Strings take two passes: the first checks
// the whole string and finds its closing quote, the second copies plain runs and unescapes,
// relying on what the first proved. Numbers are checked against the grammar while an exact integer
// is built up, and go to floating-point conversion only when that integer cannot represent them.
// Failures throw, and as a rule the offending byte is consumed first, so that the reported column
// names it.
bool ends_plain_run(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// First byte at or after `p` that ends a run of plain string bytes: a quote, a backslash, a
// control character or a non-ASCII byte.
const char* find_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i blank = _mm_set1_epi8(0x20);
  // Both 16-byte loads must lie inside the text, so a tail shorter than 32 bytes is left to the
  // byte loop below.
  while (end - p >= 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    // Signed compare: bytes >= 0x80 are negative, so "< 0x20" also catches non-ASCII.
    const __m128i ma = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, quote), _mm_cmpeq_epi8(a, backslash)),
                                    _mm_cmplt_epi8(a, blank));
    const __m128i mb = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
                                    _mm_cmplt_epi8(b, blank));
    // Bit k of the mask stands for byte p + k, with the second block in the upper half. A quote at
    // byte 18 sets bit 2 of the second block, bit 18 here, and the trailing-zero count returns p +
    // 18, the earliest stop.
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(ma)) |
                          (static_cast<unsigned>(_mm_movemask_epi8(mb)) << 16);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
#endif
  while (p < end && !ends_plain_run(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// First quote or backslash at or after `p`; the text up to `end` is a validated string.
const char* find_quote_or_backslash(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Precondition: a quote or backslash lies before `end`. The byte loop after this one has no
  // bounds check and relies on it; `scan_string` meets it by passing an `end` just past the
  // closing quote.
  while (end - p >= 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(a, quote), _mm_cmpeq_epi8(a, backslash)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (*p != '"' && *p != '\\') ++p;
  return p;
}

// Length of the well-formed UTF-8 sequence (RFC 3629) starting at `p` (before `end`), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  // U8_NEXT takes 32-bit indexes, while the text may be longer than they can count. No UTF-8
  // sequence exceeds four bytes, so capping the length loses nothing.
  const auto length = static_cast<std::int32_t>(std::min<std::ptrdiff_t>(end - p, 4));
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(p, i, length, c);
  // U8_NEXT gives a negative `c` for ill-formed input, including overlong forms and encoded
  // surrogates; otherwise it has advanced `i` past the sequence.
  return c < 0 ? 0 : static_cast<std::size_t>(i);
}

// Expects a code point that is not a surrogate; `scan_escape` refuses or combines those before
// calling. For example, 0x20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reserves room for `n` more bytes. A large text is asked to live on huge pages, so that filling
// it costs a few faults instead of one per 4 KiB page (the dominant cost of a 70 MB string).
void reserve_text(std::string& out, std::size_t n) {
  out.reserve(out.size() + n);
#if defined(__linux__)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  // From 8 MiB up. The start is rounded up and the end down to 2 MiB boundaries, so the advice
  // covers only whole huge pages inside this buffer and never neighbouring memory. The result of
  // madvise is ignored because it is only a hint: a refusal costs speed, not correctness.
  if (n >= 4 * kHuge) {
    const auto first = reinterpret_cast<std::uintptr_t>(out.data() + out.size());
    const auto last = reinterpret_cast<std::uintptr_t>(out.data() + out.capacity());
    const std::uintptr_t begin = (first + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = last & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#endif
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Position {
  std::size_t line;
  std::size_t column;
};

// Line from 1; column = bytes of the line before `offset`.
Position position_of(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const auto lines = std::count(before.begin(), before.begin() + line_start, '\n');
  return {static_cast<std::size_t>(lines) + 1, offset - line_start};
}

}  // namespace

Reader::Reader(std::string_view text) : text_(text) {}

std::string_view Reader::message_of(Code code) {
  using C = Code;
  switch (code) {
    case C::eof_list: return "EOF while parsing a list";
    case C::eof_object: return "EOF while parsing an object";
    case C::eof_string: return "EOF while parsing a string";
    case C::eof_value: return "EOF while parsing a value";
    case C::expected_colon: return "expected `:`";
    case C::expected_list_comma_or_end: return "expected `,` or `]`";
    case C::expected_object_comma_or_end: return "expected `,` or `}`";
    case C::expected_ident: return "expected ident";
    case C::expected_value: return "expected value";
    case C::invalid_escape: return "invalid escape";
    case C::invalid_number: return "invalid number";
    case C::number_out_of_range: return "number out of range";
    case C::invalid_unicode_code_point: return "invalid unicode code point";
    case C::control_character:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case C::key_must_be_a_string: return "key must be a string";
    case C::lone_leading_surrogate: return "lone leading surrogate in hex escape";
    case C::trailing_comma: return "trailing comma";
    case C::trailing_characters: return "trailing characters";
    case C::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case C::recursion_limit_exceeded: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// A new end-of-text code must be added to this list, or the default reports it as a syntax error.
Category Reader::category_of(Code code) {
  using C = Code;
  switch (code) {
    case C::eof_list:
    case C::eof_object:
    case C::eof_string:
    case C::eof_value:
      return Category::eof;
    default:
      return Category::syntax;
  }
}


void Reader::syntax_at(Code code, std::size_t offset) const {
  const Position p = position_of(text_, offset);
  throw Error(category_of(code), std::string(message_of(code)), p.line, p.column, path_);
}

void Reader::syntax_here(Code code) const { syntax_at(code, pos_); }

// Steps one past the unread byte so that the column names it, without consuming it. The minimum
// keeps the offset inside the text when nothing is left.
void Reader::syntax_peek(Code code) const { syntax_at(code, std::min(text_.size(), pos_ + 1)); }

void Reader::data_at(std::string message, std::size_t offset) const {
  const Position p = position_of(text_, offset);
  throw Error(Category::data, std::move(message), p.line, p.column, path_);
}

void Reader::fail(std::string message) const { data_at(std::move(message), pos_); }

// On true, `pos_` is at a byte that `peek_char` may read; on false there is none, and `peek_char`
// does no check of its own.
bool Reader::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
    ++pos_;
  }
  return false;
}

// Text that stops early is an end-of-text failure, a differing byte a syntax failure. What follows
// the last matched byte is not looked at here.
void Reader::scan_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == text_.size()) syntax_here(Code::eof_value);
    if (text_[pos_++] != expected) syntax_here(Code::expected_ident);
  }
}

// The caller must ensure that a byte is left, since the first one is read unchecked.
Reader::Number Reader::scan_number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == text_.size()) syntax_here(Code::eof_value);
  const char first = text_[pos_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // Only one leading zero.
    if (pos_ < text_.size() && is_digit(text_[pos_])) syntax_peek(Code::invalid_number);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, so the sum cannot wrap. After 1844674407370955161 a digit 5
      // still fits and gives the u64 maximum; a digit 6 sets `overflow`. From then on digits are
      // only consumed, and the value is taken from the literal's text instead.
      if (significand > (kMax - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    syntax_here(Code::invalid_number);
  }

  bool floating = overflow;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    // At least one digit must follow the point: "1." at the end of the text is an end-of-text
    // failure, "1.x" an invalid number.
    if (pos_ == digits) syntax_peek(pos_ < text_.size() ? Code::invalid_number : Code::eof_value);
    floating = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ == text_.size()) syntax_here(Code::eof_value);
    if (!is_digit(text_[pos_++])) syntax_here(Code::invalid_number);
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    floating = true;
  }

  Number n{};
  if (!floating) {
    if (!negative) {
      n.kind = Number::Kind::unsigned_;
      n.u = significand;
      return n;
    }
    // -0 and integers below the i64 range are floating point.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::signed_;
      // Negating in unsigned arithmetic avoids signed overflow at the lower limit:
      // 9223372036854775808 wraps to itself and converts to the i64 minimum.
      n.i = static_cast<std::int64_t>(0 - significand);
      return n;
    }
  }
  n.kind = Number::Kind::floating;
  const char* begin = text_.data() + start;
  const char* end = text_.data() + pos_;
  const auto res = std::from_chars(begin, end, n.f);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow fails; underflow is a zero. Decide by the decimal magnitude of the literal.
    const std::string_view literal(begin, end - begin);
    const std::size_t e = literal.find_first_of("eE");
    const std::string_view mantissa = literal.substr(0, e);
    long long magnitude = 0;
    const std::size_t point = mantissa.find('.');
    const std::size_t first_nonzero = mantissa.find_first_of("123456789");
    const std::size_t int_end = point == std::string_view::npos ? mantissa.size() : point;
    // `magnitude` is the power of ten just above the value. "123.4e400" gives 3 + 400 = 403, an
    // overflow; "0.001e-400" gives -2 - 400 = -402, an underflow.
    if (first_nonzero < int_end) {
      magnitude = static_cast<long long>(int_end - first_nonzero);
    } else {
      magnitude = -static_cast<long long>(first_nonzero - point - 1);
    }
    if (e != std::string_view::npos) {
      std::string_view exp = literal.substr(e + 1);
      const bool exp_negative = !exp.empty() && exp[0] == '-';
      if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
      long long value = 0;
      // The cap keeps an exponent of many digits from overflowing `value`.
      for (const char c : exp) value = std::min<long long>(value * 10 + (c - '0'), 1'000'000'000);
      magnitude += exp_negative ? -value : value;
    }
    if (magnitude > 0) syntax_here(Code::number_out_of_range);
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

// Appends to `*out` without clearing it. Since the checking pass runs first, a malformed string
// throws before `*out` is touched.
void Reader::scan_string(std::string* out) {
  const std::size_t start = pos_;
  validate_string();
  if (out == nullptr) return;
  // Unescaping only shrinks the text, so one allocation always suffices.
  reserve_text(*out, pos_ - start - 1);
  const std::size_t end = pos_;
  // Back to the start for the decoding pass. For a\nb it appends "a", lets `scan_escape` add the
  // line feed and move `pos_`, then appends "b" and stops at the quote.
  pos_ = start;
  for (;;) {
    const std::size_t stop = static_cast<std::size_t>(
        find_quote_or_backslash(text_.data() + pos_, text_.data() + end) - text_.data());
    out->append(text_.data() + pos_, stop - pos_);
    pos_ = stop + 1;
    if (text_[stop] == '"') break;
    scan_escape(out);
  }
  assert(pos_ == end);
}

void Reader::validate_string() {
  const char* const data = text_.data();
  const char* const end = data + text_.size();
  const auto* const uend = reinterpret_cast<const unsigned char*>(end);
  // Only remembered, so a control character, a bad escape or a missing closing quote in the same
  // string is reported in preference to bad UTF-8.
  bool bad_utf8 = false;
  for (;;) {
    pos_ = static_cast<std::size_t>(find_run_end(data + pos_, end) - data);
    if (pos_ == text_.size()) syntax_here(Code::eof_string);
    const auto c = static_cast<unsigned char>(data[pos_]);
    if (c == '"') {
      ++pos_;
      // Like a whole-string check, bad UTF-8 is reported after the closing quote.
      if (bad_utf8) syntax_here(Code::invalid_unicode_code_point);
      return;
    }
    if (c == '\\') {
      ++pos_;
      scan_escape(nullptr);
    } else if (c < 0x20) {
      ++pos_;
      syntax_here(Code::control_character);
    } else {
      // A run of non-ASCII characters is checked here, without returning to the ASCII scan.
      const auto* p = reinterpret_cast<const unsigned char*>(data + pos_);
      while (p < uend && *p >= 0x80) {
        const std::size_t n = utf8_sequence(p, uend);
        if (n == 0) {
          bad_utf8 = true;
          // Moves one byte only, so that a truncated sequence cannot swallow the closing quote or
          // a backslash after it.
          ++p;
        } else {
          p += n;
        }
      }
      pos_ = static_cast<std::size_t>(reinterpret_cast<const char*>(p) - data);
    }
  }
}

// Both string passes come through here, with a null `out` in the first, so they accept the same
// escapes and consume the same bytes.
void Reader::scan_escape(std::string* out) {
  if (pos_ == text_.size()) syntax_here(Code::eof_string);
  const char c = text_[pos_++];
  char plain;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      std::uint32_t cp = scan_hex4();
      if (cp >= 0xDC00 && cp <= 0xDFFF) syntax_here(Code::lone_leading_surrogate);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A leading surrogate must be followed by an escaped trailing one.
        for (const char expected : {'\\', 'u'}) {
          if (pos_ == text_.size()) syntax_here(Code::eof_string);
          if (text_[pos_++] != expected) syntax_here(Code::unexpected_end_of_hex_escape);
        }
        const std::uint32_t low = scan_hex4();
        if (low < 0xDC00 || low > 0xDFFF) syntax_here(Code::lone_leading_surrogate);
        // Each half carries ten bits. D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out != nullptr) append_utf8(*out, cp);
      return;
    }
    default:
      syntax_here(Code::invalid_escape);
  }
  if (out != nullptr) *out += plain;
}

std::uint16_t Reader::scan_hex4() {
  // With fewer than four bytes left the failure is end of text, whatever those bytes are, and it
  // is placed at the very end.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    syntax_here(Code::eof_string);
  }
  std::uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = common::hex_value(text_[pos_++]);
    if (v < 0) syntax_here(Code::invalid_escape);
    n = static_cast<std::uint16_t>((n << 4) | v);
  }
  return n;
}

}  // namespace velnor::json
