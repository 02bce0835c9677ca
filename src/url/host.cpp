/*
 * Parses the host part of a URL and writes it back in canonical form. A host in brackets goes
 * through the IPv6 parser and serializer; an opaque host is checked and percent-encoded. Any other
 * text is percent-decoded and turned into an ASCII domain, either lower-cased or converted by ICU,
 * and if its last label looks like a number the whole is read as IPv4 or refused. Invalid input
 * ends in a ParseError. The ICU handle is opened on first use and then kept.
 */
#include "url/host.h"

#include <unicode/uidna.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/ascii.h"

#include "url/percent.h"
#include "url/url.h"

namespace velnor::url::detail {
namespace {

constexpr char kInvalidIpv4[] = "invalid IPv4 address";
constexpr char kInvalidIpv6[] = "invalid IPv6 address";
constexpr char kInvalidDomainCharacter[] = "invalid domain character";
constexpr char kInvalidIdn[] = "invalid international domain name";
constexpr char kEmptyHost[] = "empty host";

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// '%' is refused here because domains are tested after percent-decoding; opaque hosts use the
// smaller set and may keep their escapes.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 ----

using Ipv6 = std::array<std::uint16_t, 8>;

// Fills the pieces from the left and remembers where "::" stood; the gap is opened only at the
// end. Pieces not written stay zero by the initialisation of address.
Ipv6 parse_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  const auto fail = [] { throw ParseError(kInvalidIpv6); };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') fail();
    pointer += 2;
    compress = ++piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) fail();
    if (at(pointer) == ':') {
      if (compress) fail();
      ++pointer;
      // "::" takes one piece itself, and compress is the index just after it. So
      // "1:2:3:4:5:6:7::8" is refused: the index already stands at 8 when the last piece comes.
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 16 + common::hex_value(input[pointer]);
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) fail();
      // The digits read so far were taken as hexadecimal but begin the IPv4 address, so the
      // pointer goes back to read them as decimal.
      pointer -= length;
      if (piece_index > 6) fail();
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            fail();
          }
        }
        if (!is_ascii_digit(at(pointer))) fail();
        while (is_ascii_digit(at(pointer))) {
          const unsigned number = input[pointer] - '0';
          if (!ipv4_piece) {
            // A number that is already 0 may take no further digit: "0" is valid, "01" is not.
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            fail();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) fail();
          ++pointer;
        }
        // Each piece takes two numbers: 192 and then 168 give 192 * 0x100 + 168 = 0xC0A8.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) fail();
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == -1) fail();
    } else if (at(pointer) != -1) {
      fail();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first. For "1::2", compress is 2 and
    // piece_index 3, so one swap exchanges pieces 2 and 7 and gives 1, six zeros, 2.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    fail();
  }
  return address;
}

// Compresses the first longest run of two or more zero pieces into "::".
std::string serialize_ipv6(const Ipv6& address) {
  std::optional<std::size_t> compress;
  // Starting at 1 leaves a single zero piece uncompressed, and the strict comparison below keeps
  // the earlier of two equal runs.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best_length) {
      compress = i;
      best_length = end - i;
    }
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // After an earlier piece its own ':' is already written, so one more completes "::";
      // 1:0:0:2:0:0:0:3 comes out as 1:0:0:2::3.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (address[i] >> shift) & 0xF;
      if (leading && digit == 0 && shift != 0) continue;
      leading = false;
      out += kHex[digit];
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- IPv4 ----

// The value of one dotted part ("0x" hex, "0" octal, else decimal); nullopt if it is not a
// number. Values beyond 32 bits saturate, which is enough to refuse them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned digit;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = common::hex_value(c);
    } else if (c >= '0' && c < static_cast<char>('0' + std::min(radix, 10u))) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // The cap of 2^40 is above the largest limit in parse_ipv4, 2^32, and leaves room for the next
    // multiplication in 64 bits.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// The result holds at least one part, even for empty input, so callers may use back(). The parts
// are views into input.
std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = input.find('.');
    parts.push_back(input.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    input.remove_prefix(dot + 1);
  }
}

bool ends_in_number(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even when they form no valid number: "1.09" is then refused by
  // parse_ipv4 as bad octal instead of passing as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::uint32_t parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) throw ParseError(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) throw ParseError(kInvalidIpv4);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) throw ParseError(kInvalidIpv4);
  }
  // The last number fills all the bytes the others leave: with four numbers the limit is 256, with
  // two 2^24, with one 2^32.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    throw ParseError(kInvalidIpv4);
  }
  std::uint64_t ipv4 = numbers.back();
  // For "127.1" this adds 127 << 24 to 1, giving 0x7F000001, written as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// ---- opaque hosts and domains ----

std::string parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      throw ParseError(kInvalidDomainCharacter);
    }
  }
  std::string out;
  percent_encode(out, input, EncodeSet::kC0Control);
  return out;
}

struct UidnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 as the URL Standard configures it: CheckBidi and CheckJoiners on, nontransitional,
// UseSTD3ASCIIRules off. CheckHyphens and VerifyDnsLength are off too; ICU always checks
// them, so their error bits are ignored below.
const UIDNA& uts46() {
  static const std::unique_ptr<UIDNA, UidnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, UidnaCloser> opened(uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
    if (U_FAILURE(status)) {
      throw common::Error(std::string("ICU UTS #46 is unavailable: ") + u_errorName(status));
    }
    return opened;
  }();
  return *idna;
}

constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::u16string utf8_to_utf16(std::string_view utf8) {
  // Ill-formed bytes read as U+FFFD (the decoder the standard names); a BOM stays.
  std::u16string out(utf8.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // One UTF-16 unit per byte is enough room, since no UTF-8 sequence needs more units than it has
  // bytes. A buffer filled to the last unit yields only a not-terminated warning, which U_FAILURE
  // does not count.
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) throw ParseError(kInvalidIdn);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string uts46_to_ascii(std::string_view domain) {
  const std::u16string name = utf8_to_utf16(domain);
  std::u16string ascii(name.size() * 4 + 16, u'\0');
  for (;;) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        uidna_nameToASCII(&uts46(), name.data(), static_cast<int32_t>(name.size()), ascii.data(),
                          static_cast<int32_t>(ascii.size()), &info, &status);
    // On overflow length is the size needed, so the buffer grows to it and the conversion runs
    // again.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      ascii.assign(static_cast<std::size_t>(length), u'\0');
      continue;
    }
    // ICU reports faults in the name through info.errors while status still says success, so both
    // are tested.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) {
      throw ParseError(kInvalidIdn);
    }
    ascii.resize(static_cast<std::size_t>(length));
    break;
  }
  std::string out;
  out.reserve(ascii.size());
  for (char16_t unit : ascii) {
    // Without errors every label came out as ASCII or as "xn--" Punycode.
    if (unit > 0x7F) throw ParseError(kInvalidIdn);
    out += static_cast<char>(unit);
  }
  return out;
}

// An ASCII domain is only lower-cased: its "xn--" labels are taken as they are, unchecked.
std::string domain_to_ascii(std::string_view domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  if (ascii) {
    out.reserve(domain.size());
    for (char c : domain) out += ascii_lower(c);
  } else {
    out = uts46_to_ascii(domain);
  }
  // A non-empty input can still end up empty: U+00AD alone is mapped to nothing.
  if (out.empty()) throw ParseError(kEmptyHost);
  // The test runs on the result, because decoding and mapping can produce these characters:
  // "a%2Fb" arrives here as "a/b".
  for (char c : out) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      throw ParseError(kInvalidDomainCharacter);
    }
  }
  return out;
}

}  // namespace

std::string parse_host(std::string_view input, bool is_opaque) {
  // input must not be empty, or front() is undefined.
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') throw ParseError(kInvalidIpv6);
    return serialize_ipv6(parse_ipv6(input.substr(1, input.size() - 2)));
  }
  if (is_opaque) return parse_opaque_host(input);
  const std::string ascii = domain_to_ascii(percent_decode(input));
  if (ends_in_number(ascii)) return serialize_ipv4(parse_ipv4(ascii));
  return ascii;
}

}  // namespace velnor::url::detail
