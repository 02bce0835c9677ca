/*
 * Checks how JSON text becomes a Config and how bad text is reported. Input may be an object with
 * named members or an array in declaration order; what is not given keeps its default. Failures
 * arrive as json::Error with a message, a line and column, and a path of member names. The tests
 * pin these texts exactly, so a change in wording, in field order or in the point where the reader
 * stops will show here.
 */
#include "config/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "json/error.h"

namespace velnor::config {
namespace {

// Lists the fields in declaration order and carries no position, so it serves both the reader's
// messages and the bare text of config_unknown_field_error.
const std::string kUnknownTail =
    ", expected one of `listen`, `public_url`, `database`, `database_url`, `registration`, "
    "`backup_enabled`, `backup_hours`, `backup_days`, `backup_max_mb`, `audit_days`, "
    "`quota_mb`, `tls_cert`, `tls_key`";

// Only json::Error is turned into text. An exception of another type escapes and fails the test,
// which also pins the error type.
std::string error_of(std::string_view text) {
  try {
    Config::deserialize(text);
    return "(no error)";
  } catch (const json::Error& e) {
    return e.what();
  }
}

TEST(ReadConfig, EmptyObjectAndArrayGiveTheDefaults) {
  EXPECT_EQ(Config::deserialize("{}"), Config{});
  // An empty array counts as a config with no fields given, and whitespace on either side is
  // skipped.
  EXPECT_EQ(Config::deserialize(" \t\r\n[]\n"), Config{});
}

TEST(ReadConfig, PrettyAndCompactTextsReadBack) {
  Config c;
  c.listen = "[::1]:1";
  c.database_url = "line\nbreak \"quoted\" 证书";
  c.registration = true;
  c.backup_enabled = false;
  // The largest unsigned 64-bit value; reading it through a signed or floating type would lose it.
  c.backup_max_mb = 18446744073709551615u;
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal,
  // even with a minus in front.
  c.audit_days = -9223372036854775807 - 1;
  c.quota_mb = 9223372036854775807;
  EXPECT_EQ(Config::deserialize(c.serialize_pretty()), c);
  EXPECT_EQ(Config::deserialize(c.serialize()), c);
  EXPECT_EQ(Config::deserialize(Config{}.serialize_pretty()), Config{});
}

TEST(ReadConfig, ObjectChangesOnlyTheMembersGiven) {
  Config expected;
  expected.listen = "0.0.0.0:1";
  expected.quota_mb = 5;
  // The members come in another order than declared, so they must be matched by name.
  EXPECT_EQ(Config::deserialize(R"({"quota_mb":5,"listen":"0.0.0.0:1"})"), expected);
}

// Position alone decides the field here. A short array fills the leading fields and leaves the
// rest at their defaults, so reordering the declaration would change the meaning of such input.
TEST(ReadConfig, ArrayFillsFieldsInOrder) {
  Config one;
  one.listen = "0.0.0.0:1";
  EXPECT_EQ(Config::deserialize(R"(["0.0.0.0:1"])"), one);

  Config all;
  all.listen = "a";
  all.public_url = "b";
  all.database = "c";
  all.database_url = "d";
  all.registration = true;
  all.backup_enabled = false;
  all.backup_hours = 1;
  all.backup_days = 2;
  all.backup_max_mb = 3;
  all.audit_days = -4;
  all.quota_mb = 5;
  all.tls_cert = "e";
  all.tls_key = "f";
  EXPECT_EQ(
      Config::deserialize(R"(["a","b","c","d",true,false,1,2,3,-4,5,"e","f"])"), all);
}

TEST(ReadConfig, Messages) {
  // Columns count from 1 and point at the last character consumed. For a repeated key that is its
  // closing quote: in the duplicate case the second "listen" fills columns 15 to 22. A list or
  // object in place of a string is reported before its bracket is consumed, hence column 10 with
  // the bracket at 11. Integers too large for 64 bits are read as floating point, which changes
  // the message from "invalid value" to "invalid type".
  const struct {
    const char* input;
    std::string message;
  } cases[] = {
      {"null", "invalid type: null, expected struct Config at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct Config at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Config at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct Config at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"Listen":"x"})", "unknown field `Listen`" + kUnknownTail + " at line 1 column 9"},
      {R"({"listen":"a","listen":"b"})", "duplicate field `listen` at line 1 column 22"},
      {R"({"backup_hours":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {R"({"audit_days":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {R"({"backup_hours":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 36"},
      {R"({"quota_mb":-9223372036854775809})",
       "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 32"},
      {R"({"backup_days":1e300})",
       "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected u64 at line 1 column 20"},
      {R"({"backup_hours":12.0})",
       "invalid type: floating point `12.0`, expected u64 at line 1 column 20"},
      {R"({"quota_mb":1e2})",
       "invalid type: floating point `100.0`, expected i64 at line 1 column 15"},
      {R"({"registration":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 22"},
      {R"({"listen":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"listen":["x"]})", "invalid type: sequence, expected a string at line 1 column 10"},
      {R"({"tls_key":{}})", "invalid type: map, expected a string at line 1 column 11"},
      {"{\n  \"listen\": 5\n}",
       "invalid type: integer `5`, expected a string at line 2 column 13"},
      {R"(["a", 5])", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"(["a","b","c","d",true,false,1,2,3,4,5,"e","f","g"])",
       "trailing characters at line 1 column 47"},
      {R"(["a","b","c","d",true,false,1,2,3,4,5,"e","f",])",
       "trailing comma at line 1 column 47"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.message) << c.input;
}

TEST(ReadConfig, MemberOfALargerDocumentCarriesItsPath) {
  static constexpr std::string_view kFields[] = {"config"};
  static constexpr json::RecordShape kOuter{.expecting = "struct Outer", .fields = kFields};
  const std::string text = R"({"config":{"backup_hours":"12"}})";
  json::Reader reader(text);
  try {
    // read_config continues on the outer reader, so the path gains "config" from this record and
    // "backup_hours" from the inner one.
    reader.read_record(kOuter, [&](std::size_t) { read_config(reader); });
    FAIL() << "no error";
  } catch (const json::Error& e) {
    EXPECT_EQ(json::render_path(e.path()), "config.backup_hours");
    // message() leaves out the line and column that what() adds in the cases above.
    EXPECT_EQ(e.message(), "invalid type: string \"12\", expected u64");
  }
}

TEST(ConfigFieldFromKey, MatchesExactly) {
  // The index in CONFIG_FIELDS, which is the declaration order.
  EXPECT_EQ(config_field_from_key("listen"), std::optional<std::size_t>(0));
  // Counting from listen at 0, backup_max_mb is the ninth field, so its index is 8.
  EXPECT_EQ(config_field_from_key("backup_max_mb"), std::optional<std::size_t>(8));
  EXPECT_EQ(config_field_from_key("tls_key"), std::optional<std::size_t>(12));
  // Neither case nor a trailing blank is forgiven; no match gives nullopt, not an error.
  EXPECT_EQ(config_field_from_key("Listen"), std::nullopt);
  EXPECT_EQ(config_field_from_key("listen "), std::nullopt);
  EXPECT_EQ(config_field_from_key(""), std::nullopt);
}

TEST(ConfigUnknownFieldError, NamesTheKeyAndAllThirteen) {
  // The key is quoted as received, and no position is attached.
  EXPECT_EQ(config_unknown_field_error("x"), "unknown field `x`" + kUnknownTail);
}

}  // namespace
}  // namespace velnor::config
