/*
 * Checks input against fixed rules and throws at the first one broken, so the order of the checks
 * decides which message is reported. JSON fields pass through the same stages: presence and type,
 * length of the text, Base64 form, decoded size. The length stage limits decoding work before any
 * starts. Views and references taken here point into the caller's text or JSON, which must stay
 * unchanged during a call.
 */
#include "security/validate.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "common/error.h"
#include "security/base64.h"
#include "security/digest.h"
#include "security/unicode.h"
#include "security/utf8.h"

namespace velnor::security {
namespace {

constexpr char kUsernameMessage[] = "用户名须为 2–20 位中文、字母、数字或下划线";
constexpr char kEmailMessage[] = "邮箱格式不正确";
constexpr char kPasswordMessage[] = "密码须为 8–128 位";
constexpr char kVersionMessage[] = "同步包版本不支持";
constexpr char kDigestMessage[] = "同步包 SHA-256 不一致";
constexpr char kKdfMessage[] = "KDF 参数错误";

constexpr std::size_t kMaxEmailBytes = 254;
constexpr std::size_t kMaxPasswordBytes = 512;
constexpr std::size_t kMaxKdfBytes = 2048;

// The member `key` of `body` when `body` is an object that has it.
const nlohmann::json* member(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(key);
  // A member holding JSON null still gives a non-null pointer, so callers test the type as well.
  return it == body.end() ? nullptr : &*it;
}

// The longest Base64 text that may encode at most `max` bytes: 4 × ⌈max ÷ 3⌉ + 4.
std::uint64_t text_bound(std::uint64_t max) {
  // Rounds up without computing max + 2, which could wrap for a limit near the top of the range.
  const std::uint64_t groups = max / 3 + (max % 3 != 0 ? 1 : 0);
  constexpr auto kTop = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping: a wrapped product would turn a huge limit into a tiny one.
  return groups > (kTop - 4) / 4 ? kTop : 4 * groups + 4;
}

// Steps 1 and 2 of decode_base64_field: the field's text, refused when absent or too long.
const std::string& field_text(const nlohmann::json& body, std::string_view field,
                              std::uint64_t max) {
  const auto* value = member(body, field);
  if (value == nullptr || !value->is_string()) throw common::Error(fmt::format("缺少 {}", field));
  const auto& text = value->get_ref<const std::string&>();
  // For a 12-byte nonce the bound is 4 × 4 + 4 = 20 characters, which can hold up to 15 bytes.
  // This test is therefore only a coarse filter, and the exact size is checked after decoding.
  if (text.size() > text_bound(max)) throw common::Error(fmt::format("{} 超过限制", field));
  return text;
}

void check_decoded_size(std::string_view field, std::uint64_t size, std::uint64_t min,
                        std::uint64_t max) {
  if (size < min || size > max) throw common::Error(fmt::format("{} 长度错误", field));
}

[[noreturn]] void not_base64(std::string_view field) {
  throw common::Error(fmt::format("{} 不是 Base64", field));
}

bool is_format_version(const nlohmann::json* v) {
  if (v == nullptr) return false;
  // nlohmann::json stores non-negative integers parsed from text as unsigned; the branch below
  // applies the same range to values built from signed integers. A number such as 1.0 is neither
  // and is refused.
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    return n >= 1 && n <= 16;
  }
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    return n >= 1 && n <= 16;
  }
  return false;
}

// Hexadecimal digests compare without regard to letter case. Plain ASCII folding is enough: no
// character outside ASCII lower-cases to a hexadecimal digit, so full lower-casing of the given
// text could not make any other text equal.
bool same_digest(std::string_view given, std::string_view expected) {
  // Only `given` is folded below, so `expected` must already be in lower case.
  if (given.size() != expected.size()) return false;
  for (std::size_t i = 0; i < given.size(); ++i) {
    char c = given[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != expected[i]) return false;
  }
  return true;
}

}  // namespace

void validate_username(std::string_view name) {
  auto p = reinterpret_cast<const unsigned char*>(name.data());
  const auto end = p + name.size();
  std::size_t count = 0;
  while (p != end) {
    const char32_t c = utf8::next(p, end);
    // The walk stops at the 21st character, so a very long name is not read to its end. Ill-formed
    // bytes decode to a value that is no letter or digit and are refused here too.
    if (++count > 20 || (c != '_' && !is_letter_or_digit(c))) {
      throw common::Error(kUsernameMessage);
    }
  }
  if (count < 2) throw common::Error(kUsernameMessage);
}

void validate_email(std::string_view email) {
  if (email.empty()) return;
  if (email.size() > kMaxEmailBytes) throw common::Error(kEmailMessage);
  auto p = reinterpret_cast<const unsigned char*>(email.data());
  const auto end = p + email.size();
  while (p != end) {
    if (is_white_space(utf8::next(p, end))) throw common::Error(kEmailMessage);
  }
  const auto at = email.find('@');
  if (at == std::string_view::npos || at == 0) throw common::Error(kEmailMessage);
  const auto domain = email.substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.find('@') != std::string_view::npos) {
    throw common::Error(kEmailMessage);
  }
}

void validate_password(std::string_view password) {
  // Bounds the counting below. 128 characters of at most 4 bytes make 512, so no well-formed
  // password within the character limit is refused by this line.
  if (password.size() > kMaxPasswordBytes) throw common::Error(kPasswordMessage);
  const auto count = count_chars(password);
  if (count < 8 || count > 128) throw common::Error(kPasswordMessage);
}

std::string decode_base64_field(const nlohmann::json& body, std::string_view field,
                                std::uint64_t min, std::uint64_t max) {
  const auto& text = field_text(body, field, max);
  auto bytes = decode_base64(text);
  if (!bytes) not_base64(field);
  check_decoded_size(field, bytes->size(), min, max);
  return std::move(*bytes);
}

std::uint64_t validate_bundle(const nlohmann::json& body, std::uint64_t limit) {
  if (!is_format_version(member(body, "format_version"))) throw common::Error(kVersionMessage);
  // Called for its checks alone; the decoded nonce is discarded.
  decode_base64_field(body, "nonce", 12, 12);

  // The ciphertext is decoded in cache-sized chunks straight into the digest, so its bytes are
  // never held in full; the checks and their order are those of decode_base64_field.
  const auto& text = field_text(body, "ciphertext", limit);
  Sha256 digest;
  std::size_t size = 0;
  const bool ok = decode_base64_chunks(
      text, size, [&digest](const unsigned char* data, std::size_t n) { digest.update(data, n); });
  // `size` and the digest are used only once decoding has succeeded, since chunks reach the digest
  // before the rest of the text has been checked.
  if (!ok) not_base64("ciphertext");
  check_decoded_size("ciphertext", size, 1, limit);

  const auto* given = member(body, "sha256");
  std::string_view given_text;
  // A missing or non-string member leaves the view empty. Its length then differs from that of the
  // 64-digit digest, so it ends in the mismatch message rather than one of its own.
  if (given != nullptr && given->is_string()) given_text = given->get_ref<const std::string&>();
  if (!same_digest(given_text, digest.finish_hex())) throw common::Error(kDigestMessage);
  return size;
}

void validate_envelope(const nlohmann::json& body) {
  decode_base64_field(body, "nonce", 12, 12);
  decode_base64_field(body, "wrapped_key", 32, 256);
  const auto* kdf = member(body, "kdf");
  if (kdf == nullptr || !kdf->is_object() ||
      kdf->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() > kMaxKdfBytes) {
    throw common::Error(kKdfMessage);
  }
}

}  // namespace velnor::security
