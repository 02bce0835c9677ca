// The stored bundle text and the download answer, compared with parsing and printing.
#include "api/bundle_body.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "json/error.h"
#include "json/reader.h"

namespace velnor::api {
namespace {

// These members collide on purpose with some stored forms below, which already hold generation,
// namespace or byte_size. The listing order does not matter, because nlohmann::json sorts object
// keys.
const nlohmann::json kExtra = {{"byte_size", 3},
                               {"generation", 2},
                               {"namespace", "config"},
                               {"updated_at", "2026-01-02T03:04:05+00:00"},
                               {"updated_by_device", "d"}};

// What the answer must be: the stored text parsed, the members set, printed.
std::string reference_answer(const std::string& stored) {
  nlohmann::json value = json::parse(stored);
  // A stored null counts as an empty object, so its answer consists of the five added members
  // alone.
  if (value.is_null()) value = nlohmann::json::object();
  // Assignment replaces a stored member of the same name: a stored generation of 99 comes out as
  // 2.
  for (const auto& [key, member] : kExtra.items()) value[key] = member;
  return value.dump();
}

// The answer in its pieces joined, as a download sends it.
std::string bundle_answer_body(const std::string& stored, const nlohmann::json& extra) {
  const BundleAnswer parts = bundle_answer_parts(stored, extra);
  // substr silently clips a size that runs past the end, so the range is checked before it is
  // used.
  EXPECT_LE(parts.ciphertext_offset + parts.ciphertext_size, stored.size());
  return parts.head + stored.substr(parts.ciphertext_offset, parts.ciphertext_size) + parts.tail;
}

TEST(StoredBundleBody, FourKeysCompactInOrderValuesUnchanged) {
  const nlohmann::json body = {{"ciphertext", "QUJD"},
                               {"format_version", 16},
                               {"nonce", "bm5ubm5ubm5ubm5u"},
                               {"sha256", "B5D4045C3F466FA91FE2CC6ABE79232A1A57CDF104F7A26E716E0A1E2789DF78"},
                               {"extra", "dropped"}};
  EXPECT_EQ(stored_bundle_body(body),
            R"({"ciphertext":"QUJD","format_version":16,"nonce":"bm5ubm5ubm5ubm5u",)"
            R"("sha256":"B5D4045C3F466FA91FE2CC6ABE79232A1A57CDF104F7A26E716E0A1E2789DF78"})");
  // Checks the result a second way: it must equal the library's own print of the object once the
  // fifth key is gone.
  nlohmann::json four = body;
  four.erase("extra");
  EXPECT_EQ(stored_bundle_body(body), four.dump());
}

TEST(BundleAnswerBody, SameBytesAsParseAndPrint) {
  const std::string kStoredForms[] = {
      R"({"ciphertext":"QUJD","format_version":1,"nonce":"bm5u","sha256":"ab"})",
      R"({"ciphertext":"","format_version":1,"nonce":"bm5u","sha256":"ab"})",
      R"({"ciphertext":"QUJD","a":1,"zz":[1,2.5,-0,1e3,"\u00e9\n"]})",
      R"({"ciphertext":"QUJD","generation":99,"namespace":"old","\u0062yte_size":"x"})",
      R"({"ciphertext":"QUJD","B":{"y":1,"x":2},"cipher":null,"ciphertext0":true})",
      R"({"ciphertext":"QUJD","format_version":1}   )",
      R"({"ciphertext":"QUJD","ciphertext":"RUZH"})",
      R"({"ciphertext":"QU\/JD","n":1})",
      R"({"ciphertext":"QUJD"})",
      R"({"ciphertext":"QUJD" ,"n":1})",
      R"({"ciphertext":"é","n":1})",
      R"( {"ciphertext":"QUJD","n":1})",
      R"({"nonce":"x","ciphertext":"QUJD"})",
      R"({})",
      R"(null)",
      R"({"ciphertext":7,"n":1})",
  };
  for (const auto& stored : kStoredForms) {
    EXPECT_EQ(bundle_answer_body(stored, kExtra), reference_answer(stored)) << stored;
  }
}

TEST(BundleAnswerBody, KeysInOrderForAStoredUpload) {
  // The added keys have to be merged into sorted order on both sides of the ciphertext: byte_size
  // before it, generation between format_version and nonce, the updated_ keys after sha256.
  const std::string stored = R"({"ciphertext":"QUJD","format_version":1,"nonce":"bm5u","sha256":"ab"})";
  EXPECT_EQ(bundle_answer_body(stored, kExtra),
            R"({"byte_size":3,"ciphertext":"QUJD","format_version":1,"generation":2,)"
            R"("namespace":"config","nonce":"bm5u","sha256":"ab",)"
            R"("updated_at":"2026-01-02T03:04:05+00:00","updated_by_device":"d"})");
}

TEST(BundleAnswerBody, NotAnObjectOrNotJsonFails) {
  // Valid JSON of the wrong type is expected to fail with common::Error, text that does not parse
  // with json::Error. null is absent here because it is accepted as an empty object.
  const char* kNotObjects[] = {"[1]", "\"text\"", "5", "true"};
  for (const char* stored : kNotObjects) {
    EXPECT_THROW(bundle_answer_body(stored, kExtra), common::Error) << stored;
  }
  // Several rows have an intact ciphertext and damage only behind it, such as the stray x after
  // the closing brace. They make sure the rest of the text is still parsed although the ciphertext
  // itself could be copied.
  const char* kNotJson[] = {
      "",
      "{",
      R"({"ciphertext":"QUJD",})",
      R"({"ciphertext":"QUJD","n":1} x)",
      R"({"ciphertext":"QUJD","n":})",
      R"({"ciphertext":"QUJD)",
      R"({"ciphertext":"QUJD","n":1)",
  };
  for (const char* stored : kNotJson) {
    EXPECT_THROW(bundle_answer_body(stored, kExtra), json::Error) << stored;
  }
}

}  // namespace
}  // namespace velnor::api
