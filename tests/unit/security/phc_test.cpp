/*
 * Tests the parser of PHC strings, which splits a text into identifier, version, parameters, salt
 * and digest or refuses it as a whole. Accepted and refused texts stand close together, so the
 * pairs mark where the limits lie.
 */
#include "security/phc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velnor::security {
namespace {

TEST(Phc, ParsesTheFields) {
  const auto phc = parse_phc(
      "$argon2id$v=19$m=65536,t=3,p=4$MDEyMzQ1Njc4OWFiY2RlZg$77UfmnZYT23WpPeUKhovauWm5OxRQv9nTf1dJ+tF5EY");
  ASSERT_TRUE(phc);
  EXPECT_EQ(phc->id, "argon2id");
  EXPECT_EQ(phc->version, 19u);
  const std::vector<std::pair<std::string, std::string>> params = {
      {"m", "65536"}, {"t", "3"}, {"p", "4"}};
  EXPECT_EQ(phc->params, params);
  EXPECT_EQ(phc->salt, "MDEyMzQ1Njc4OWFiY2RlZg");
  EXPECT_EQ(phc->hash.size(), 32u);
}

// Parts after the identifier may be left out from the end, and version or parameters may be
// absent. The 14-symbol digest holds 10 bytes.
TEST(Phc, AcceptsTheGeneralForm) {
  for (const char* text : {
           "$argon2id",
           "$pbkdf2-sha256$i=1000$c2FsdA",
           "$argon2id$m=1$salt$AAAAAAAAAAAAAA",
           "$argon2id$v=19$salt",
           "$bcrypt$c2Fs.dC-x",
       }) {
    EXPECT_TRUE(parse_phc(text)) << text;
  }
}

// 4294967296 is one more than 32 bits can hold. The salt "sal" is one character shorter than the
// accepted "salt".
TEST(Phc, RefusesMalformedText) {
  for (const char* text : {
           "",
           "argon2id",
           "$",
           "$Argon2id",
           "$argon2id$",
           "$argon2id$v=019$salt",
           "$argon2id$v=x$salt",
           "$argon2id$v=4294967296$salt",
           "$argon2id$m=1,m=2$salt",
           "$argon2id$m=1,$salt",
           "$argon2id$M=1$salt",
           "$argon2id$m=1$sal",
           "$argon2id$m=1$salt$AAAA",          // digest of 3 bytes
           "$argon2id$m=1$salt$AAAAAAAAAAAAAB",  // non-canonical digest
           "$argon2id$m=1$salt$AAAAAAAAAAAAAA==",
           "$argon2id$m=1$salt$AAAAAAAAAAAAAA$x",
           "$argon2id$m=1$sa_t",
           "$abcdefghijklmnopqrstuvwxyz0123456",  // 33-character identifier
       }) {
    EXPECT_FALSE(parse_phc(text)) << text;
  }
}

}  // namespace
}  // namespace velnor::security
