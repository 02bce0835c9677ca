// The PHC string format of password hashes: "$id[$v=version][$param=value,...][$salt[$hash]]".
//
// Parsing checks the form only, not what the algorithm would accept: identifiers of 1 to 32
// characters from "a"-"z", "0"-"9", "-"; parameter values and the salt of at most 64 characters
// from the Base64 alphabet plus "." and "-" (the salt at least 4); a decimal version; a digest of
// 10 to 64 bytes in canonical Base64 without "=". Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor::security {

struct PhcString {
  std::string id;
  std::optional<std::uint32_t> version;
  std::vector<std::pair<std::string, std::string>> params;  // in written order, names unique
  std::string salt;  // as written; empty when absent
  std::string hash;  // decoded bytes; empty when absent
};

std::optional<PhcString> parse_phc(std::string_view text);

}  // namespace velnor::security
