/*
 * Checks the validators for account fields, Base64 fields, sync bundles and key envelopes by the
 * exact error message they raise. Table cases go through error_of, which turns a thrown
 * common::Error into its text, so an empty expected message means acceptance. Bundle and envelope
 * cases start from a valid body and mostly change or drop one member, so the message shows which
 * rule fired. Cases with several members missing also fix the order in which the rules are
 * applied.
 */
#include "security/validate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "security/base64.h"
#include "security/digest.h"

namespace velnor::security {
namespace {

using nlohmann::json;

constexpr char kNonce[] = "AAECAwQFBgcICQoL";  // 12 bytes
// Decodes to the bytes 0 to 31. The text has 44 characters, the last being the '=' padding.
constexpr char kWrappedKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // 32 bytes
constexpr char kCiphertext[] = "aGVsbG8gYnVuZGxl";  // "hello bundle", 12 bytes
// SHA-256 of the decoded ciphertext, not of its Base64 text. It must be replaced together with
// kCiphertext, or the unmodified bundle stops being valid.
constexpr char kDigest[] = "04cfecf64270c52b81da10bf6890b24fa73ee79715c44d1bc443dd9dd1de04d0";

// The message of the error `fn` throws, or "" when it passes.
std::string error_of(const std::function<void()>& fn) {
  // Other exception types are not caught here, so they fail the test instead of being taken for a
  // validation message.
  try {
    fn();
    return "";
  } catch (const common::Error& e) {
    return e.what();
  }
}

// Repeats whole strings, so a multi-byte character can be repeated without being split.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct TextCase {
  std::string text;
  std::string message;  // "" when the text passes
};

TEST(ValidateUsername, Table) {
  // The limits count characters, not bytes: 20 Chinese characters take 60 bytes and pass, while 21
  // ASCII letters are refused. White space is not trimmed first, so a trailing no-break space is
  // an error, and so is a malformed byte.
  const std::string msg = "用户名须为 2–20 位中文、字母、数字或下划线";
  const std::vector<TextCase> cases = {
      {"ab", ""},
      {repeat("中", 20), ""},
      {"中文_12", ""},
      {"__", ""},
      {"Ünïcødé", ""},
      {"١٢", ""},
      {"x²", ""},
      {"a", msg},
      {"中", msg},
      {"", msg},
      {repeat("中", 21), msg},
      {repeat("a", 21), msg},
      {"a b", msg},
      {"a-b", msg},
      {"a.b", msg},
      {"a!b", msg},
      {"ab\u00A0", msg},
      {"a😀", msg},
      {"a\xFF", msg},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { validate_username(c.text); }), c.message) << c.text;
  }
}

TEST(ValidateEmail, Table) {
  const std::string msg = "邮箱格式不正确";
  // Holds 248 letters. With the 6 bytes of "@b.com" that makes 254 bytes, the longest accepted
  // address; one more letter gives 255.
  const std::string local_250 = repeat("a", 248);
  // An empty address passes. Otherwise the cases demand exactly one '@' with something before it
  // and a dot somewhere after it. That dot may stand right beside the '@' or at the end, so "a@."
  // passes, but "a.b@c" has its dot on the wrong side.
  const std::vector<TextCase> cases = {
      {"", ""},
      {"a@b.c", ""},
      {"a@.", ""},
      {"a@.b", ""},
      {"a@b.", ""},
      {"名字@例子.中国", ""},
      {local_250 + "@b.com", ""},  // 254 bytes
      {local_250 + "a@b.com", msg},  // 255 bytes
      {"@b.c", msg},
      {"a@bc", msg},
      {"a@b.c@d", msg},
      {"a@@b.c", msg},
      {"a.b@c", msg},
      {"ab.c", msg},
      {"a @b.c", msg},
      {" a@b.c", msg},
      {"a@b.c ", msg},
      {"a@b\u00A0.c", msg},
      {"a@b.c\t", msg},
      {"\u3000a@b.c", msg},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { validate_email(c.text); }), c.message) << c.text;
  }
}

TEST(ValidatePassword, Table) {
  const std::string msg = "密码须为 8–128 位";
  // Length is counted in characters: 128 four-byte emoji are 512 bytes and still pass. Spaces
  // count and are not trimmed, so " 123456 " has 8 characters and passes, while " 12345 " has 7
  // and fails.
  const std::vector<TextCase> cases = {
      {"12345678", ""},
      {repeat("a", 128), ""},
      {repeat("\xF0\x9F\x98\x80", 128), ""},  // 512 bytes
      {repeat("中", 8), ""},
      {" 123456 ", ""},
      {"1234567", msg},
      {repeat("a", 129), msg},
      {repeat("\xF0\x9F\x98\x80", 129), msg},
      {" 12345 ", msg},
      {"", msg},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { validate_password(c.text); }), c.message) << c.text;
  }
}

struct FieldCase {
  json body;
  std::string message;
};

TEST(DecodeBase64Field, Nonce) {
  // The checks run in a fixed order: the member must be a string, its text must not be too long,
  // it must decode as standard padded Base64, and the decoded size must fit. For 12 bytes a text
  // of 20 characters is still decoded and fails on its 13 bytes, while 21 characters are refused
  // before decoding. The URL-safe characters '-' and '_' and a trailing line end are not accepted.
  const std::vector<FieldCase> cases = {
      {{{"nonce", kNonce}}, ""},
      {{{"nonce", "AAECAwQFBgcICQ-L"}}, "nonce 不是 Base64"},
      {{{"nonce", "AAECAwQFBgcICQ_L"}}, "nonce 不是 Base64"},
      {{{"nonce", "AAECAwQFBgcICQoL\n"}}, "nonce 不是 Base64"},
      {{{"nonce", "AAECAwQFBgcICQo="}}, "nonce 长度错误"},      // 11 bytes
      {{{"nonce", "AAECAwQFBgcICQoLDA=="}}, "nonce 长度错误"},  // 13 bytes, 20 characters
      {{{"nonce", ""}}, "nonce 长度错误"},
      {{{"nonce", "!!!!!!!!!!!!!!!!!!!!!"}}, "nonce 超过限制"},  // 21 characters, not decoded
      {{{"nonce", 12}}, "缺少 nonce"},
      {{{"nonce", nullptr}}, "缺少 nonce"},
      {{{"nonce", json::array({kNonce})}}, "缺少 nonce"},
      {{{"nonce", {{"a", 1}}}}, "缺少 nonce"},
      {{{"Nonce", kNonce}}, "缺少 nonce"},
      {json::object(), "缺少 nonce"},
      {json::array({kNonce}), "缺少 nonce"},
      {json(kNonce), "缺少 nonce"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { decode_base64_field(c.body, "nonce", 12, 12); }), c.message)
        << c.body.dump();
  }
  std::string expected;
  // Built byte by byte because the first byte is zero, and a string made from a C literal would
  // end there.
  for (char i = 0; i < 12; ++i) expected += i;
  EXPECT_EQ(decode_base64_field({{"nonce", kNonce}}, "nonce", 12, 12), expected);
}

TEST(DecodeBase64Field, WrappedKey) {
  // 256, 257 and 258 bytes all encode to 344 characters, so the text length cannot separate them
  // and the decoded size has to. 349 characters already exceed the text limit.
  const std::string key_348 = encode_base64(std::string(256, 'k'));
  ASSERT_EQ(key_348.size(), 344u);
  // Taking the first 43 characters of kWrappedKey cuts off the '=', which shows that padding is
  // required.
  const std::vector<FieldCase> cases = {
      {{{"wrapped_key", kWrappedKey}}, ""},
      {{{"wrapped_key", std::string(kWrappedKey, 43)}}, "wrapped_key 不是 Base64"},
      {{{"wrapped_key", encode_base64(std::string(31, 'k'))}}, "wrapped_key 长度错误"},
      {{{"wrapped_key", key_348}}, ""},
      {{{"wrapped_key", encode_base64(std::string(257, 'k'))}}, "wrapped_key 长度错误"},
      {{{"wrapped_key", encode_base64(std::string(258, 'k'))}}, "wrapped_key 长度错误"},  // 348
      {{{"wrapped_key", std::string(349, 'A')}}, "wrapped_key 超过限制"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { decode_base64_field(c.body, "wrapped_key", 32, 256); }), c.message)
        << c.body.dump();
  }
}

json bundle() {
  return {{"format_version", 1}, {"nonce", kNonce}, {"ciphertext", kCiphertext}, {"sha256", kDigest}};
}

// Works on a fresh copy; an existing member is replaced and an unknown one is added.
json bundle_with(const std::string& key, json value) {
  json b = bundle();
  b[key] = std::move(value);
  return b;
}

json bundle_without(const std::string& key) {
  json b = bundle();
  b.erase(key);
  return b;
}

TEST(ValidateBundle, Table) {
  std::string upper = kDigest;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Version 1 to 16 must be a JSON integer, so 1.0, "1" and true are refused, and the largest
  // 64-bit value must not wrap into the range. An empty array lacks everything, yet the version
  // error is the one reported, so that check comes first. Digest case is ignored, but a trailing
  // space is a mismatch.
  const std::vector<FieldCase> cases = {
      {bundle(), ""},
      {bundle_with("format_version", 16), ""},
      {bundle_with("sha256", upper), ""},
      {bundle_with("extra", "ignored"), ""},
      {bundle_with("format_version", 0), "同步包版本不支持"},
      {bundle_with("format_version", 17), "同步包版本不支持"},
      {bundle_with("format_version", -1), "同步包版本不支持"},
      {bundle_with("format_version", 1.5), "同步包版本不支持"},
      {bundle_with("format_version", 1.0), "同步包版本不支持"},
      {bundle_with("format_version", "1"), "同步包版本不支持"},
      {bundle_with("format_version", true), "同步包版本不支持"},
      {bundle_with("format_version", nullptr), "同步包版本不支持"},
      {bundle_with("format_version", 18446744073709551615ull), "同步包版本不支持"},
      {bundle_without("format_version"), "同步包版本不支持"},
      {json::array(), "同步包版本不支持"},
      {bundle_without("nonce"), "缺少 nonce"},
      {bundle_with("nonce", "AAECAwQFBgcICQo="), "nonce 长度错误"},
      {bundle_without("ciphertext"), "缺少 ciphertext"},
      {bundle_with("ciphertext", ""), "ciphertext 长度错误"},
      {bundle_with("ciphertext", "aGVsbG8gYnVuZGxl="), "ciphertext 不是 Base64"},
      {bundle_with("ciphertext", "aGVsbG8g-nVuZGxl"), "ciphertext 不是 Base64"},
      {bundle_with("sha256", std::string(64, '0')), "同步包 SHA-256 不一致"},
      {bundle_with("sha256", std::string(kDigest) + " "), "同步包 SHA-256 不一致"},
      {bundle_with("sha256", 1), "同步包 SHA-256 不一致"},
      {bundle_without("sha256"), "同步包 SHA-256 不一致"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { validate_bundle(c.body, 100); }), c.message) << c.body.dump();
  }
}

TEST(ValidateBundle, ReturnsTheDecodedSizeAndHonoursTheLimit) {
  EXPECT_EQ(validate_bundle(bundle(), 100), 12u);
  EXPECT_EQ(validate_bundle(bundle(), 12), 12u);
  // With a limit of 11 bytes the 16 characters are short enough to be decoded, and the 12
  // resulting bytes are then refused.
  EXPECT_EQ(error_of([] { validate_bundle(bundle(), 11); }), "ciphertext 长度错误");
  // The text bound for 3 bytes is 8 characters; the 16 characters are refused undecoded.
  EXPECT_EQ(error_of([] { validate_bundle(bundle(), 3); }), "ciphertext 超过限制");
}

TEST(ValidateBundle, LargeCiphertextAcrossManyChunks) {
  // 1000001 is not a multiple of three, so the encoded text ends in padding after a long run of
  // full groups.
  std::string bytes(1000001, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  json body = bundle_with("ciphertext", encode_base64(bytes));
  body["sha256"] = sha256_hex(bytes);
  EXPECT_EQ(validate_bundle(body, 52428800), 1000001u);
  // Flips one bit in the second to last byte and hashes the changed copy. The body keeps the old
  // ciphertext, so the mismatch shows that the end of the data is hashed too.
  bytes[999999] ^= 1;
  body["sha256"] = sha256_hex(bytes);
  EXPECT_EQ(error_of([&] { validate_bundle(body, 52428800); }), "同步包 SHA-256 不一致");
}

json envelope() {
  return {{"nonce", kNonce}, {"wrapped_key", kWrappedKey}, {"kdf", json::object()}};
}

json envelope_with(const std::string& key, json value) {
  json e = envelope();
  e[key] = std::move(value);
  return e;
}

TEST(ValidateEnvelope, Table) {
  // The wrapping {"a":""} takes 8 bytes, so 2040 letters give a dump of exactly 2048 bytes, the
  // largest accepted size, and 2041 go one over.
  json kdf_2048 = {{"a", std::string(2040, 'x')}};
  json kdf_2049 = {{"a", std::string(2041, 'x')}};
  ASSERT_EQ(kdf_2048.dump().size(), 2048u);
  json no_kdf = envelope();
  no_kdf.erase("kdf");
  // The nonce is checked before the wrapped key, and the key before the KDF member: a body with
  // just a nonce also lacks "kdf" but is reported for its key. The KDF value must be an object
  // within the size limit; an empty one passes.
  const std::vector<FieldCase> cases = {
      {envelope(), ""},
      {envelope_with("kdf", {{"name", "argon2id"}, {"m", 65536}}), ""},
      {envelope_with("kdf", kdf_2048), ""},
      {envelope_with("kdf", kdf_2049), "KDF 参数错误"},
      {envelope_with("kdf", "argon2id"), "KDF 参数错误"},
      {envelope_with("kdf", json::array()), "KDF 参数错误"},
      {envelope_with("kdf", nullptr), "KDF 参数错误"},
      {no_kdf, "KDF 参数错误"},
      {envelope_with("wrapped_key", encode_base64(std::string(31, 'k'))), "wrapped_key 长度错误"},
      {envelope_with("wrapped_key", encode_base64(std::string(257, 'k'))), "wrapped_key 长度错误"},
      {envelope_with("wrapped_key", 1), "缺少 wrapped_key"},
      {envelope_with("nonce", "AAECAwQFBgcICQoLDA=="), "nonce 长度错误"},
      {json::object(), "缺少 nonce"},
      {{{"nonce", kNonce}}, "缺少 wrapped_key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { validate_envelope(c.body); }), c.message) << c.body.dump();
  }
}

}  // namespace
}  // namespace velnor::security
