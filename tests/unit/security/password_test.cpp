#include "security/password.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/runtime.h"
#include "security/phc.h"

namespace velnor::security {
namespace {

// The 31 characters up to and including the $ before the salt; the tests below cut at this length.
constexpr char kPrefix[] = "$argon2id$v=19$m=19456,t=2,p=1$";

bool is_standard_b64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One runtime for all tests: a blocking-pool thread may still hold the runtime's executor for a
// moment after a result is delivered, so the runtime must outlive the pool's last task.
class PasswordTest : public ::testing::Test {
 protected:
  static inline common::Runtime runtime_{2};
};

TEST_F(PasswordTest, HashHasTheExactPhcForm) {
  const std::string hash = runtime_.block_on(hash_password("correct horse"));
  // 31 for the prefix, 22 for the salt, one $ at index 53 and 43 unpadded symbols for the 32-byte
  // digest make 97.
  ASSERT_EQ(hash.size(), 97u);
  EXPECT_EQ(hash.substr(0, 31), kPrefix);
  EXPECT_EQ(hash[53], '$');
  for (std::size_t i = 31; i < 97; ++i) {
    if (i != 53) {
      EXPECT_TRUE(is_standard_b64(hash[i])) << i;
    }
  }
  const auto phc = parse_phc(hash);
  ASSERT_TRUE(phc);
  EXPECT_EQ(phc->salt.size(), 22u);
  EXPECT_EQ(phc->hash.size(), 32u);
}

// The hash is written as libargon2 writes it: the library's own verifier accepts it.
TEST_F(PasswordTest, LibargonsOwnVerifierAcceptsTheHash) {
  const std::string hash = hash_password_blocking("correct horse");
  // The library takes the length separately; both passwords are 13 bytes and differ in the last
  // one.
  EXPECT_EQ(argon2id_verify(hash.c_str(), "correct horse", 13), ARGON2_OK);
  EXPECT_EQ(argon2id_verify(hash.c_str(), "correct horsf", 13), ARGON2_VERIFY_MISMATCH);
}

TEST_F(PasswordTest, TwoHashesOfOnePasswordDifferAndBothVerify) {
  const std::string a = runtime_.block_on(hash_password("same password"));
  const std::string b = runtime_.block_on(hash_password("same password"));
  // Argon2 gives the same result for the same input and costs, so different texts mean that the
  // salts differ.
  EXPECT_NE(a, b);
  EXPECT_TRUE(runtime_.block_on(verify_password("same password", a)));
  EXPECT_TRUE(runtime_.block_on(verify_password("same password", b)));
  EXPECT_FALSE(runtime_.block_on(verify_password("same passwore", a)));
  EXPECT_FALSE(runtime_.block_on(verify_password("", a)));
}

// The limits are 8 and 128 characters. Seven times 中 is 21 bytes and still too short, while 128
// emoji are 512 bytes and still allowed; counting bytes would turn both answers round.
TEST_F(PasswordTest, LengthRuleCountsCharactersNotBytes) {
  struct Case {
    std::string password;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"1234567", false},
      {"12345678", true},
      {repeat("a", 128), true},
      {repeat("a", 129), false},
      {repeat("中", 7), false},
      {repeat("中", 8), true},
      {repeat("中", 128), true},         // 384 bytes
      {repeat("\xF0\x9F\x98\x80", 128), true},  // 512 bytes of emoji
      {repeat("\xF0\x9F\x98\x80", 129), false},
      {" 123456 ", true},                // spaces count
  };
  for (const auto& c : cases) {
    if (c.ok) {
      const std::string hash = runtime_.block_on(hash_password(c.password));
      EXPECT_TRUE(verify_password_blocking(c.password, hash)) << c.password;
    } else {
      try {
        runtime_.block_on(hash_password(c.password));
        // Records the failure without leaving the test, so the remaining cases still run.
        ADD_FAILURE() << "accepted " << c.password;
      } catch (const common::Error& e) {
        EXPECT_STREQ(e.what(), "密码须为 8–128 位");
      }
    }
  }
}

TEST_F(PasswordTest, StoredTextsThatAreNoHashVerifyFalse) {
  // Cutting this hash at index 30 keeps the $ with salt and digest, so the entries built that way
  // have a sound tail and differ from a good hash in the header.
  const std::string good = hash_password_blocking("correct horse");
  const std::vector<std::string> stored = {
      "",
      "correct horse",
      good.substr(0, 60),
      good.substr(0, 96),
      good + "A",
      "$argon2id$v=19$m=19456,t=2,p=1$",
      "$argon2id$v=18$m=19456,t=2,p=1" + good.substr(30),  // unsupported version
      "$argon2x$v=19$m=19456,t=2,p=1" + good.substr(30),   // unknown variant
      "$scrypt$v=19$m=19456,t=2,p=1" + good.substr(30),
      "$argon2id$v=19$m=19456,t=2,p=1,x=1" + good.substr(30),
      "$argon2id$v=19$m=1,t=2,p=1" + good.substr(30),      // memory refused by the hasher
      "$argon2id$v=19$m=19456,t=0,p=1" + good.substr(30),
      "$argon2id$v=19$m=019456,t=2,p=1" + good.substr(30),  // leading zero in a decimal
      "$argon2id$v=19$m=19456,t=02,p=1" + good.substr(30),
      "$argon2id$v=19$m=19456,t=2,p=+1" + good.substr(30),
  };
  // The unchanged hash must pass first; otherwise the refusals below could come from a verifier
  // that refuses everything.
  EXPECT_TRUE(runtime_.block_on(verify_password("correct horse", good)));
  for (const auto& s : stored) {
    EXPECT_FALSE(runtime_.block_on(verify_password("correct horse", s))) << s;
  }
}

// Hashes with other costs and variants, made by the reference implementation.
TEST_F(PasswordTest, VerifiesWithTheCostsInTheString) {
  // Memory, passes and lanes all differ from those of new hashes, so verifying with the current
  // costs would compute another digest and fail.
  const std::string p4 =
      "$argon2id$v=19$m=65536,t=3,p=4$MDEyMzQ1Njc4OWFiY2RlZg$77UfmnZYT23WpPeUKhovauWm5OxRQv9nTf1dJ+tF5EY";
  EXPECT_TRUE(runtime_.block_on(verify_password("correct horse battery staple", p4)));
  EXPECT_FALSE(runtime_.block_on(verify_password("correct horse battery stapl", p4)));

  // This one also changes the variant and has a digest of 32 symbols, or 24 bytes, so the digest
  // length must come from the text too.
  const std::string argon2i = "$argon2i$v=19$m=4096,t=3,p=2$c2FsdHNhbHRzYWx0c2FsdA$/2rvu92tdldsTwxnqRiDCpV2leGv4PTm";
  EXPECT_TRUE(verify_password_blocking("correct horse battery staple", argon2i));
}

TEST_F(PasswordTest, DummyHashParsesWithTheSameCostsAndMatchesNothing) {
  const std::string real = hash_password_blocking("correct horse");
  EXPECT_EQ(stored_hash_or_dummy(real), real);

  const std::string dummy = stored_hash_or_dummy(std::nullopt);
  // The salt text has 20 characters here instead of 22, which accounts for 95 instead of 97.
  ASSERT_EQ(dummy.size(), 95u);
  EXPECT_EQ(dummy.substr(0, 31), kPrefix);
  const auto d = parse_phc(dummy);
  const auto r = parse_phc(real);
  ASSERT_TRUE(d && r);
  // Equal variant, version and parameters make a check against the dummy do the same hashing work
  // as one against a real hash.
  EXPECT_EQ(d->id, r->id);
  EXPECT_EQ(d->version, r->version);
  EXPECT_EQ(d->params, r->params);
  EXPECT_EQ(d->salt.size(), 20u);
  EXPECT_EQ(d->hash.size(), 32u);
  for (const char* password : {"", "correct horse", "12345678", "password"}) {
    EXPECT_FALSE(runtime_.block_on(verify_password(password, dummy))) << password;
  }
}

}  // namespace
}  // namespace velnor::security
