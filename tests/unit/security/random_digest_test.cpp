/*
 * Checks the shape of random tokens and UUIDs and the values of SHA-256 digests. Random results
 * cannot be compared with fixed texts, so 200 of each are tested for form and gathered in a set,
 * whose final size shows that none came twice.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "security/base64.h"
#include "security/digest.h"
#include "security/random.h"

namespace velnor::security {
namespace {

TEST(RandomToken, Is43UrlSafeCharactersOf32Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string token = new_random_token();
    ASSERT_EQ(token.size(), 43u);
    for (char c : token) {
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_')
          << token;
    }
    std::string standard = token;
    // The decoder knows the standard alphabet, so the two URL symbols are mapped back first. The
    // 43 symbols carry 258 bits: 32 bytes and two spare bits.
    for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    const auto bytes = decode_base64_unpadded(standard);
    ASSERT_TRUE(bytes) << token;
    EXPECT_EQ(bytes->size(), 32u);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, IsVersion4LowerCaseHyphenated) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // Index 14 holds the version digit; index 19 holds the variant, whose top bits 10 allow just
    // 8, 9, a and b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the zero byte; from the bare literal the string would be empty.
  EXPECT_EQ(sha256_hex(std::string("\0", 1)),
            "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(Sha256Hex, IncrementalFormMatches) {
  Sha256 digest;
  digest.update("a", 1);
  digest.update("bc", 2);
  EXPECT_EQ(digest.finish_hex(), sha256_hex("abc"));
}

}  // namespace
}  // namespace velnor::security
