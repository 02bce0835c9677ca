// The generation protocol: if-match forms, the generation headers, the namespace table.
#include "api/generation.h"

#include <gtest/gtest.h>

#include <optional>

#include "api/api_error.h"

namespace velnor::api {
namespace {

struct IfMatchCase {
  const char* value;  // nullptr: no header
  std::optional<std::int64_t> expected;  // nullopt: 428
};

// Surrounding blanks, repeated W/ prefixes, repeated quotes and a single plus sign are accepted,
// so W/W/"7" gives 7. Lists, "*", a lower-case w/ and a blank after W/ are refused. The upper
// bound is 9007199254740990; one more is refused, as are values too large for 64 bits. The last
// literal is split because the hex escape would otherwise take in the 7.
const IfMatchCase kIfMatchCases[] = {
    {"7", 7},
    {"\"7\"", 7},
    {"W/\"7\"", 7},
    {"W/7", 7},
    {"W/W/\"7\"", 7},
    {"  7\t", 7},
    {" \"7\" ", 7},
    {"\"+7\"", 7},
    {"+7", 7},
    {"\"\"7\"\"", 7},
    {"0", 0},
    {"-0", 0},
    {"007", 7},
    {"9007199254740990", 9007199254740990},
    {nullptr, std::nullopt},
    {"", std::nullopt},
    {"\"\"", std::nullopt},
    {"-1", std::nullopt},
    {"7.5", std::nullopt},
    {"0x7", std::nullopt},
    {"*", std::nullopt},
    {"\"1\", \"2\"", std::nullopt},
    {"1,2", std::nullopt},
    {"W/ \"7\"", std::nullopt},
    {"w/\"7\"", std::nullopt},
    {"+-7", std::nullopt},
    {"++7", std::nullopt},
    {"+", std::nullopt},
    {"7 7", std::nullopt},
    {"9007199254740991", std::nullopt},
    {"9223372036854775807", std::nullopt},
    {"99999999999999999999999", std::nullopt},
    {"7\x7f", std::nullopt},
    {"\xc3\xa9" "7", std::nullopt},
};

TEST(ParseIfMatch, Forms) {
  for (const auto& c : kIfMatchCases) {
    http::Headers headers;
    if (c.value != nullptr) headers.append("If-Match", c.value);
    const std::string label = c.value == nullptr ? "(none)" : c.value;
    if (c.expected) {
      EXPECT_EQ(parse_if_match(headers), *c.expected) << label;
      continue;
    }
    // Returning normally is the failure here. ADD_FAILURE doesn't leave the loop, so the remaining
    // forms are still checked.
    try {
      parse_if_match(headers);
      ADD_FAILURE() << "accepted " << label;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 428) << label;
      EXPECT_EQ(e.message(), "缺少有效 If-Match generation") << label;
      EXPECT_FALSE(e.generation().has_value()) << label;
    }
  }
}

// With 3 and then 4 the answer is 3: repeated fields are neither joined nor refused.
TEST(ParseIfMatch, OnlyTheFirstFieldCounts) {
  http::Headers headers;
  headers.append("if-match", "3");
  headers.append("if-match", "4");
  EXPECT_EQ(parse_if_match(headers), 3);
}

TEST(JsonWithGeneration, HeadersAndCompactSortedBody) {
  const http::Response r = json_with_generation({{"ok", true}, {"generation", 7}}, 7);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"generation":7,"ok":true})");
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_EQ(r.headers.get("etag"), "\"7\"");
  EXPECT_EQ(r.headers.get("x-sync-generation"), "7");
  // The count pins the three headers above as the only ones.
  EXPECT_EQ(r.headers.size(), 3u);
}

// The generation is written as given, without a range check, so the sign ends up inside the
// quotes.
TEST(JsonWithGeneration, NegativeAndZero) {
  EXPECT_EQ(json_with_generation(nlohmann::json::object(), -3).headers.get("etag"), "\"-3\"");
  EXPECT_EQ(json_with_generation(nlohmann::json::object(), 0).headers.get("x-sync-generation"),
            "0");
}

TEST(NamespaceLimits, Table) {
  // An assertion, so that a missing entry ends the test before the pointer is dereferenced.
  ASSERT_NE(find_namespace("skins"), nullptr);
  EXPECT_EQ(find_namespace("skins")->max_size, 20971520u);
  // Each body_limit is the padded base64 length of max_size plus 32768: 20971520 bytes encode to
  // 27962028 characters, which gives 27994796. Changing one of the pair means recomputing the
  // other.
  EXPECT_EQ(find_namespace("skins")->body_limit, 27994796u);
  EXPECT_EQ(find_namespace("config")->max_size, 5242880u);
  EXPECT_EQ(find_namespace("config")->body_limit, 7023276u);
  EXPECT_EQ(find_namespace("lexicon")->max_size, 52428800u);
  EXPECT_EQ(find_namespace("lexicon")->body_limit, 69937836u);
  // The lookup is exact: case, a trailing slash or a trailing blank makes a name unknown, and
  // unknown names give nullptr.
  for (const char* other : {"", "Config", "config/", "other", "lexicon "}) {
    EXPECT_EQ(find_namespace(other), nullptr) << other;
  }
}

}  // namespace
}  // namespace velnor::api
