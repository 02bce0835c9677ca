/*
 * Splits a PHC string at each "$" into views of the input, then consumes the pieces strictly from
 * left to right: identifier, version, parameters, salt, digest. An optional piece is recognised by
 * its shape and position, and a piece left over at the end fails the whole parse. A broken rule
 * gives nullopt, so a caller never sees a partly filled result.
 */
#include "security/phc.h"

#include <algorithm>
#include <charconv>

#include "security/base64.h"

namespace velnor::security {
namespace {

constexpr std::size_t kMaxIdent = 32;
constexpr std::size_t kMaxValue = 64;
constexpr std::size_t kMinSalt = 4;
// The digest limits count decoded bytes, while the salt minimum counts characters as written.
constexpr std::size_t kMinHash = 10;
constexpr std::size_t kMaxHash = 64;

bool is_ident_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '.' || c == '-';
}

bool is_ident(std::string_view s) {
  return !s.empty() && s.size() <= kMaxIdent && std::all_of(s.begin(), s.end(), is_ident_char);
}

bool is_value(std::string_view s) {
  return !s.empty() && s.size() <= kMaxValue && std::all_of(s.begin(), s.end(), is_value_char);
}

// A decimal without sign or leading zeros that fits 32 bits.
std::optional<std::uint32_t> parse_decimal(std::string_view s) {
  // "0" passes, but "07" is refused, so each number has one spelling.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint32_t v = 0;
  // For an unsigned type from_chars accepts no sign, and it reports overflow in `ec`: 4294967296
  // fails. The end check refuses trailing text, as in "19x".
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_params(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> params;
  while (true) {
    const auto comma = s.find(',');
    const auto pair = s.substr(0, comma);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto name = pair.substr(0, eq);
    const auto value = pair.substr(eq + 1);
    if (!is_ident(name) || !is_value(value)) return std::nullopt;
    for (const auto& [seen, unused] : params) {
      if (seen == name) return std::nullopt;
    }
    params.emplace_back(name, value);
    if (comma == std::string_view::npos) return params;
    // After a trailing comma the rest is empty; the next round finds no "=" in it and fails.
    s.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<PhcString> parse_phc(std::string_view text) {
  if (text.empty() || text[0] != '$') return std::nullopt;
  std::vector<std::string_view> fields;
  for (auto rest = text.substr(1);;) {
    const auto dollar = rest.find('$');
    fields.push_back(rest.substr(0, dollar));
    if (dollar == std::string_view::npos) break;
    rest.remove_prefix(dollar + 1);
  }

  PhcString phc;
  auto field = fields.begin();
  // The loop above pushes before it can stop, so a first field exists even for "$" alone, where it
  // is empty and refused here.
  if (!is_ident(*field)) return std::nullopt;
  phc.id = *field++;
  // The comma test leaves "v=1,m=2" to the parameter step, where `v` is an ordinary name.
  if (field != fields.end() && field->starts_with("v=") && field->find(',') == std::string_view::npos) {
    phc.version = parse_decimal(field->substr(2));
    if (!phc.version) return std::nullopt;
    ++field;
  }
  // "=" is not allowed in a salt, so a field containing it can only be parameters.
  if (field != fields.end() && field->find('=') != std::string_view::npos) {
    auto params = parse_params(*field++);
    if (!params) return std::nullopt;
    phc.params = std::move(*params);
  }
  if (field != fields.end()) {
    if (field->size() < kMinSalt || !is_value(*field)) return std::nullopt;
    phc.salt = *field++;
  }
  if (field != fields.end()) {
    auto hash = decode_base64_unpadded(*field++);
    if (!hash || hash->size() < kMinHash || hash->size() > kMaxHash) return std::nullopt;
    phc.hash = std::move(*hash);
  }
  if (field != fields.end()) return std::nullopt;
  return phc;
}

}  // namespace velnor::security
