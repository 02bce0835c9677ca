#include "api/bundle_body.h"

#include <cassert>
#include <optional>

#include "common/error.h"
#include "json/reader.h"
#include "security/base64.h"

namespace velnor::api {

namespace {

constexpr std::string_view kCiphertext = "ciphertext";
// How every body stored by an upload begins; the ciphertext text follows.
constexpr std::string_view kStoredHead = R"({"ciphertext":")";

// `"key":value` as nlohmann prints an object member.
void append_member(std::string& out, const std::string& key, const nlohmann::json& value) {
  out += nlohmann::json(key).dump();
  out += ':';
  out += value.dump();
}

// The answer for a body of the stored form: the ciphertext member first (its text holds no
// character that printing would escape), then an object of the other members. nullopt when
// `stored` has another form; the caller then parses it whole.
std::optional<BundleAnswer> answer_from_stored_form(std::string_view stored,
                                                    const nlohmann::json& extra) {
  if (!stored.starts_with(kStoredHead) || extra.contains(kCiphertext)) return std::nullopt;
  const std::size_t begin = kStoredHead.size();
  // The ciphertext ends at its closing quote: one pass finds it and checks the alphabet.
  const std::size_t end = begin + security::base64_alphabet_prefix(stored.substr(begin));
  const std::string_view ciphertext = stored.substr(begin, end - begin);
  // After the ciphertext member a further member must follow ("," and a key): then the rest
  // behind a new "{" is a valid object exactly when the whole text is one.
  if (stored.substr(end, 3) != "\",\"") return std::nullopt;

  std::string rest = "{";
  rest += stored.substr(end + 2);
  nlohmann::json others;
  try {
    others = json::parse(rest);
  } catch (const json::Error&) {
    return std::nullopt;
  }
  // A second "ciphertext" member would replace the first.
  if (others.contains(kCiphertext)) return std::nullopt;
  for (const auto& [key, value] : extra.items()) others[key] = value;

  // Members print in key order: those before "ciphertext", then it, then the others.
  std::string before;
  std::string after;
  for (const auto& [key, value] : others.items()) {
    std::string& out = key < kCiphertext ? before : after;
    if (!out.empty()) out += ',';
    append_member(out, key, value);
  }
  BundleAnswer answer;
  answer.head = "{";
  if (!before.empty()) answer.head.append(before).append(",");
  answer.head.append(R"("ciphertext":")");
  answer.ciphertext_offset = begin;
  answer.ciphertext_size = ciphertext.size();
  answer.tail = "\"";
  if (!after.empty()) answer.tail.append(",").append(after);
  answer.tail += '}';
  return answer;
}

}  // namespace

std::string stored_bundle_body(const nlohmann::json& body) {
  const auto& ciphertext = body.at("ciphertext").get_ref<const std::string&>();
  assert(security::is_base64_alphabet(ciphertext));
  const std::string format_version = body.at("format_version").dump();
  const std::string nonce = body.at("nonce").dump();
  const std::string sha256 = body.at("sha256").dump();

  constexpr std::string_view kFormat = R"(","format_version":)";
  constexpr std::string_view kNonce = R"(,"nonce":)";
  constexpr std::string_view kSha = R"(,"sha256":)";
  std::string text;
  text.reserve(kStoredHead.size() + ciphertext.size() + kFormat.size() + format_version.size() +
               kNonce.size() + nonce.size() + kSha.size() + sha256.size() + 1);
  text.append(kStoredHead).append(ciphertext);
  text.append(kFormat).append(format_version);
  text.append(kNonce).append(nonce);
  text.append(kSha).append(sha256);
  text += '}';
  return text;
}

BundleAnswer bundle_answer_parts(std::string_view stored, const nlohmann::json& extra) {
  if (auto answer = answer_from_stored_form(stored, extra)) return std::move(*answer);
  nlohmann::json value = json::parse(stored);
  if (value.is_null()) value = nlohmann::json::object();
  if (!value.is_object()) throw common::Error("stored bundle body is not a JSON object");
  for (const auto& [key, member] : extra.items()) value[key] = member;
  return BundleAnswer{value.dump(), 0, 0, {}};
}

}  // namespace velnor::api
