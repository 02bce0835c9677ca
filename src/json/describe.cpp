/*
 * Builds the words by which error messages name a value found in the text. The describe functions
 * put a type word in front of the value; format_float and quote_text do the real formatting, and
 * quote_text asks printable which characters may appear as they are. No state is kept between
 * calls.
 */
#include "json/describe.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velnor::json {
namespace {

// The blank is accepted by the ASCII shortcut, before the switch would refuse it as a space
// separator. 0x7f is left to the switch, which refuses it as a control character.
bool printable(UChar32 c) {
  if (c < 0x20) return false;
  if (c < 0x7f) return true;
  switch (u_charType(c)) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string format_float(double d) {
  // -0.0 compares equal to 0, so only the sign bit tells them apart.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);  // "-1.2345e+02"
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus sign, so a '+' after the 'e' is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int whole = exponent + 1;  // digits before the decimal point: 10^(whole-1) <= |d| < 10^whole
  // 100 arrives as "1e+02": digits "1", whole 3, so two zeros are added to give "100.0".
  if (whole >= length) {
    out += digits;
    out.append(whole - length, '0');
    out += ".0";
  } else if (whole > 0) {
    // 123.45 has digits "12345" and whole 3, so the point goes after "123".
    out += digits.substr(0, whole);
    out += '.';
    out += digits.substr(whole);
  } else {
    // 0.015 arrives as "1.5e-02": whole is -1, so one zero goes between "0." and "15".
    out += "0.";
    out.append(-whole, '0');
    out += digits;
  }
  return out;
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    switch (c) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (c < 0 || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !printable(c)) {
      out += fmt::format("\\u{{{:x}}}", c < 0 ? 0xFFFD : c);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string describe_float(double d) { return fmt::format("floating point `{}`", format_float(d)); }
std::string describe_integer(std::uint64_t u) { return fmt::format("integer `{}`", u); }
std::string describe_integer(std::int64_t i) { return fmt::format("integer `{}`", i); }
std::string describe_string(std::string_view text) { return "string " + quote_text(text); }

}  // namespace velnor::json
