#include "api/accounts.h"
#include "api/login.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velnor::api {
namespace {

struct UuidCase {
  const char* text;
  std::optional<std::string> parsed;
};

class ParseUuid : public ::testing::TestWithParam<UuidCase> {};

TEST_P(ParseUuid, Parses) {
  EXPECT_EQ(parse_uuid(GetParam().text), GetParam().parsed) << GetParam().text;
}

const std::string kCanonical = "0123abcd-ef01-4567-89ab-cdef01234567";

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseUuid,
    ::testing::Values(UuidCase{"0123abcd-ef01-4567-89ab-cdef01234567", kCanonical},
                      UuidCase{"0123ABCD-EF01-4567-89AB-CDEF01234567", kCanonical},
                      UuidCase{"0123abcdef01456789abcdef01234567", kCanonical},
                      UuidCase{"{0123abcd-EF01-4567-89ab-cdef01234567}", kCanonical},
                      UuidCase{"urn:uuid:0123abcd-ef01-4567-89ab-cdef01234567", kCanonical},
                      UuidCase{"URN:UUID:0123abcd-ef01-4567-89ab-cdef01234567", std::nullopt},
                      UuidCase{"{0123abcdef01456789abcdef01234567}", std::nullopt},
                      UuidCase{"urn:uuid:0123abcdef01456789abcdef01234567", std::nullopt},
                      UuidCase{"0123abcd-ef01-4567-89ab-cdef0123456", std::nullopt},
                      UuidCase{"0123abcd-ef014-567-89ab-cdef01234567", std::nullopt},
                      UuidCase{"0123abcg-ef01-4567-89ab-cdef01234567", std::nullopt},
                      UuidCase{" 0123abcd-ef01-4567-89ab-cdef01234567", std::nullopt},
                      UuidCase{"", std::nullopt}));

db::User user(std::string role, std::string status, std::string email = "") {
  db::User u;
  u.id = "u1";
  u.name = "Alice";
  u.name_key = "alice";
  u.email = std::move(email);
  u.pass = "$argon2id$secret";
  u.role = std::move(role);
  u.status = std::move(status);
  u.created = 1700000000;
  return u;
}

TEST(AccountJson, HasExactlyThePublicKeys) {
  EXPECT_EQ(account_json(user("user", "active")).dump(),
            R"({"created":1700000000,"email":null,"email_verified":false,"id":"u1",)"
            R"("name":"Alice","role":"user","scheme":"86","status":"active"})");
  EXPECT_EQ(account_json(user("admin", "locked", "a@b.c"))["email"], "a@b.c");
}

struct AllowedCase {
  const char* name;
  std::optional<db::User> account;
  bool console;
  bool allowed;
};

class LoginAllowed : public ::testing::TestWithParam<AllowedCase> {};

TEST_P(LoginAllowed, Decides) {
  EXPECT_EQ(login_allowed(GetParam().account, GetParam().console), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, LoginAllowed,
    ::testing::Values(AllowedCase{"NoAccount", std::nullopt, false, false},
                      AllowedCase{"NoAccountConsole", std::nullopt, true, false},
                      AllowedCase{"ActiveUser", user("user", "active"), false, true},
                      AllowedCase{"ActiveUserConsole", user("user", "active"), true, false},
                      AllowedCase{"ActiveAdminConsole", user("admin", "active"), true, true},
                      AllowedCase{"LockedUser", user("user", "locked"), false, false},
                      AllowedCase{"LockedAdminConsole", user("admin", "locked"), true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velnor::api
