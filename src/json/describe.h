// How a found JSON value is named in "invalid type" and "invalid value" messages:
// "null", "boolean `true`", "integer `5`", "floating point `1.0`", "string \"text\"",
// "sequence", "map". Internal to the json module; pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velnor::json {

// The shortest round-trip digits in plain decimal notation, never an exponent, with ".0" when
// the value is whole ("1.0", "1000000000000000000000.0" for 1e21, "0.00000015"); zero is "0.0"
// or "-0.0".
std::string format_float(double d);

// The text in double quotes, escaped: \0 \t \r \n \\ \" and \u{hex} for characters that are not
// printable (controls, format, separators other than the blank, unassigned, private use) or that
// extend a grapheme. "text" must be valid UTF-8.
std::string quote_text(std::string_view text);

std::string describe_float(double d);
std::string describe_integer(std::uint64_t u);
std::string describe_integer(std::int64_t i);
std::string describe_string(std::string_view text);

}  // namespace velnor::json
