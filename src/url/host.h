// The host parser: IPv6 in brackets, opaque hosts of non-special schemes, and domains of
// special schemes (percent-decoded, mapped to ASCII by UTS #46, then read as IPv4 when they
// end in a number).
//
// Internal to the url module. Safe from any thread (the ICU mapper is immutable).
#pragma once

#include <string>
#include <string_view>

namespace velnor::url::detail {

// Parses `input` (not empty) and answers the serialized host; throws ParseError.
std::string parse_host(std::string_view input, bool is_opaque);

}  // namespace velnor::url::detail
