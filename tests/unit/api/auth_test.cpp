/*
 * Runs find_token over a table of header sets and checks which token comes out, if one does. Each
 * row becomes its own parameterized test: its fields are appended in listed order to a fresh
 * header collection, and the result must match the row's optional. The rows cover a bearer value
 * taken verbatim, the fallback to the vnadmin cookie when the authorization field does not
 * qualify, and the splitting and trimming of cookie pieces.
 */
#include "api/auth.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velnor::api {
namespace {

struct TokenCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> fields;
  // nullopt and "" are different outcomes: "Bearer " yields a token that is present but empty,
  // while "Bearerabc" yields none.
  std::optional<std::string> token;
};

class FindToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(FindToken, Finds) {
  http::Headers headers;
  for (const auto& [name, value] : GetParam().fields) headers.append(name, value);
  const std::optional<std::string_view> token = find_token(headers);
  // Stops the test on a mismatch, so the dereference of the expected value below cannot hit an
  // empty optional.
  ASSERT_EQ(token.has_value(), GetParam().token.has_value());
  if (token) {
    EXPECT_EQ(std::string(*token), *GetParam().token);
  }
}

// The lambda at the end names each instance after its row, so row names must be unique and made of
// characters gtest accepts in test names.
INSTANTIATE_TEST_SUITE_P(
    Headers, FindToken,
    ::testing::Values(
        TokenCase{"Bearer", {{"authorization", "Bearer abc"}}, "abc"},
        TokenCase{"BearerKeepsBlanks", {{"authorization", "Bearer  abc "}}, " abc "},
        TokenCase{"BearerEmpty", {{"authorization", "Bearer "}}, ""},
        TokenCase{"BearerBeatsCookie",
                  {{"authorization", "Bearer short"}, {"cookie", "vnadmin=fromcookie"}},
                  "short"},
        TokenCase{"LowerCaseBearerUsesCookie",
                  {{"authorization", "bearer abc"}, {"cookie", "vnadmin=fromcookie"}},
                  "fromcookie"},
        TokenCase{"BearerWithoutBlank", {{"authorization", "Bearerabc"}}, std::nullopt},
        TokenCase{"BearerWithTab", {{"authorization", "Bearer\tabc"}}, std::nullopt},
        TokenCase{"AuthorizationNotText",
                  {{"authorization", "Bearer \xC3\xA9"}, {"cookie", "vnadmin=c"}},
                  "c"},
        TokenCase{"CookieAlone", {{"cookie", "vnadmin=tok"}}, "tok"},
        TokenCase{"CookieAmongOthers", {{"cookie", "a=1; vnadmin=tok ; b=2"}}, "tok"},
        TokenCase{"CookieWithTabs", {{"cookie", "a=1;\tvnadmin=tok\t;b=2"}}, "tok"},
        TokenCase{"FirstConsoleCookieWins", {{"cookie", "vnadmin=one; vnadmin=two"}}, "one"},
        TokenCase{"CookieNameIsCaseSensitive", {{"cookie", "VNADMIN=tok"}}, std::nullopt},
        TokenCase{"CookieNameMustStartThePiece", {{"cookie", "xvnadmin=tok"}}, std::nullopt},
        TokenCase{"CookieEmptyValue", {{"cookie", "vnadmin="}}, ""},
        TokenCase{"OnlyTheFirstCookieField",
                  {{"cookie", "a=1"}, {"cookie", "vnadmin=tok"}},
                  std::nullopt},
        TokenCase{"CookieNotText", {{"cookie", "vnadmin=tok\x7F"}}, std::nullopt},
        TokenCase{"Nothing", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velnor::api
