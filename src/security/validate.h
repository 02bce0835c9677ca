// The checks applied to what clients, the console, the setup page, the command line and backup
// files hand in. A failure throws common::Error whose whole text is the rule's message (callers
// answer it with status 400 or print it); the first failing check wins, and no input is changed.
// Pure and thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace velnor::security {

// 2 to 20 characters, each a letter or digit (see unicode.h) or "_";
// else "用户名须为 2–20 位中文、字母、数字或下划线".
void validate_username(std::string_view name);

// Empty, or at most 254 bytes without white space, with a non-empty part before the first "@"
// and a "." but no further "@" after it; else "邮箱格式不正确".
void validate_email(std::string_view email);

// At most 512 bytes and 8 to 128 characters; else "密码须为 8–128 位".
void validate_password(std::string_view password);

// The bytes of the Base64 string member `field` of `body`, whose decoded size must lie in
// [min, max]. Messages, with the field name for {}: "缺少 {}" (not an object, absent, not a
// string), "{} 超过限制" (more than 4 × ⌈max ÷ 3⌉ + 4 bytes of text: refused before any
// decoding), "{} 不是 Base64" (not canonical Base64), "{} 长度错误" (decoded size out of range).
std::string decode_base64_field(const nlohmann::json& body, std::string_view field,
                                std::uint64_t min, std::uint64_t max);

// Checks a bundle body: `format_version` a JSON integer 1..16 ("同步包版本不支持"); `nonce` 12
// bytes; `ciphertext` 1 to `limit` bytes; `sha256` (compared case-insensitively) the digest of
// the decoded ciphertext ("同步包 SHA-256 不一致"). Returns the decoded ciphertext size. The
// ciphertext is decoded and digested in one pass over its text, without keeping the bytes.
std::uint64_t validate_bundle(const nlohmann::json& body, std::uint64_t limit);

// Checks a key envelope: `nonce` 12 bytes; `wrapped_key` 32 to 256 bytes; `kdf` a JSON object of
// at most 2048 bytes as compact JSON text ("KDF 参数错误").
void validate_envelope(const nlohmann::json& body);

}  // namespace velnor::security
