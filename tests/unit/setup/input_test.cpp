// The setup body: content type, size limit, syntax versus data errors and the error path.
#include "setup/input.h"

#include <gtest/gtest.h>

#include <string>

#include "common/runtime.h"

namespace velnor::setup {
namespace {

// One request and its expected outcome. The name becomes part of the test name, so it must be
// unique and use letters, digits and underscores.
struct BodyCase {
  const char* name;
  const char* content_type;  // nullptr: no header
  std::string body;
  int status;        // 0: accepted
  std::string text;  // the whole rejection text
};

// Must stay above kCases: objects in one file are initialised in order of definition, and kCases
// copies this string. It is 78 characters long, which the column of the second_document case
// relies on.
const std::string kValid =
    R"({"token":"t","config":{"listen":"0.0.0.0:9000"},"name":" n ","password":" p "})";

// Status 415 is for the content type, 413 for size, 400 for broken JSON syntax and 422 for
// well-formed JSON with the wrong content. The position in a message is that of the last character
// read: in config_listen_number the value 8787 ends at column 36. In second_document the 78
// characters and a space put the extra brace at column 80. A path such as "config.listen" or
// "[1].registration" comes before the cause, and array elements match the config fields by
// position, so element 3 is database_url. The body of too_large is one byte over 16 KiB.
const BodyCase kCases[] = {
    {"accepted", "application/json", kValid, 0, ""},
    {"charset_parameter", "application/json; charset=utf-8", kValid, 0, ""},
    {"json_suffix", "application/vnd.velnor+json", kValid, 0, ""},
    {"upper_case_type", "Application/JSON", kValid, 0, ""},
    {"extra_member", "application/json",
     R"({"x":[1,{"y":null}],"token":"t","config":{},"name":"n","password":"p"})", 0, ""},
    {"array_form", "application/json", R"(["t",{},"n","p"])", 0, ""},
    {"trailing_white_space", "application/json", kValid + " \r\n\t", 0, ""},
    {"no_content_type", nullptr, kValid, 415,
     "Expected request with `Content-Type: application/json`"},
    {"text_plain", "text/plain", kValid, 415,
     "Expected request with `Content-Type: application/json`"},
    {"not_visible", "application/json\x01", kValid, 415,
     "Expected request with `Content-Type: application/json`"},
    {"too_large", "application/json", std::string(16385, ' '), 413,
     "Failed to buffer the request body: length limit exceeded"},
    {"missing_password", "application/json", R"({"token":"t","config":{},"name":"n"})", 422,
     "Failed to deserialize the JSON body into the target type: missing field `password` at "
     "line 1 column 36"},
    {"config_listen_number", "application/json",
     R"({"token":"t","config":{"listen":8787},"name":"n","password":"p"})", 422,
     "Failed to deserialize the JSON body into the target type: config.listen: invalid type: "
     "integer `8787`, expected a string at line 1 column 36"},
    {"config_unknown_key", "application/json",
     R"({"token":"t","config":{"port":1},"name":"n","password":"p"})", 422,
     "Failed to deserialize the JSON body into the target type: config.port: unknown field "
     "`port`, expected one of `listen`, `public_url`, `database`, `database_url`, "
     "`registration`, `backup_enabled`, `backup_hours`, `backup_days`, `backup_max_mb`, "
     "`audit_days`, `quota_mb`, `tls_cert`, `tls_key` at line 1 column 29"},
    {"config_array_element", "application/json",
     R"({"token":"t","config":["a","b","c",4],"name":"n","password":"p"})", 422,
     "Failed to deserialize the JSON body into the target type: config[3]: invalid type: "
     "integer `4`, expected a string at line 1 column 36"},
    {"document_array_path", "application/json", R"(["t",{"registration":1},"n","p"])", 422,
     "Failed to deserialize the JSON body into the target type: [1].registration: invalid "
     "type: integer `1`, expected a boolean at line 1 column 22"},
    {"repeated_name", "application/json",
     R"({"token":"t","config":{},"name":"n","name":"m","password":"p"})", 422,
     "Failed to deserialize the JSON body into the target type: duplicate field `name` at line "
     "1 column 42"},
    {"repeated_config_key", "application/json",
     R"({"token":"t","config":{"quota_mb":1,"quota_mb":2},"name":"n","password":"p"})", 422,
     "Failed to deserialize the JSON body into the target type: config: duplicate field "
     "`quota_mb` at line 1 column 46"},
    {"wrong_kind", "application/json", "5", 422,
     "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, "
     "expected struct Input at line 1 column 1"},
    {"second_document", "application/json", kValid + " {}", 400,
     "Failed to parse the request body as JSON: trailing characters at line 1 column 80"},
    {"malformed", "application/json", R"({"token":)", 400,
     "Failed to parse the request body as JSON: token: EOF while parsing a value at line 1 "
     "column 9"},
};

// Each table entry runs as a test of its own, so one failing body does not hide the others.
class SetupBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(SetupBody, IsReadOrRejected) {
  const BodyCase& c = GetParam();
  http::Headers headers;
  // Without a type the header is left out altogether, which is a different case from sending an
  // empty value.
  if (c.content_type) headers.append("content-type", c.content_type);
  http::Request request("POST", "/setup", std::move(headers), std::nullopt, c.body);
  common::Runtime runtime(2);
  // The reader is a coroutine that yields either the parsed Input or a finished rejection
  // response, so the test blocks until it completes and then asks which one it holds.
  auto result = runtime.block_on(read_setup_body(request));
  if (c.status == 0) {
    // The streamed text is evaluated only if the assertion fails, that is, when the result holds a
    // Response. For an accepted body std::get would otherwise throw.
    ASSERT_TRUE(std::holds_alternative<Input>(result))
        << std::get<http::Response>(result).body;
    // An accepted body has no response, so the checks below do not apply.
    return;
  }
  ASSERT_TRUE(std::holds_alternative<http::Response>(result));
  const auto& response = std::get<http::Response>(result);
  EXPECT_EQ(response.status, c.status);
  EXPECT_EQ(response.body, c.text);
  // Rejections are plain text, unlike the JSON errors of the submission handler.
  EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
}

// Names the tests after the table entries instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Cases, SetupBody, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SetupInput, KeepsTextsAsSentAndDefaultsTheRestOfTheConfig) {
  const Input input = deserialize_input_with_path(
      R"({"password":" p\u0041 ","name":" n ","config":{"listen":"0.0.0.0:9000"},"token":"t "})");
  EXPECT_EQ(input.token, "t ");
  EXPECT_EQ(input.name, " n ");
  EXPECT_EQ(input.password, " pA ");
  // Starts from the default configuration and sets the one key that was sent, so the comparison
  // also proves that the omitted keys get their defaults.
  config::Config expected;
  expected.listen = "0.0.0.0:9000";
  EXPECT_EQ(input.config, expected);
}

}  // namespace
}  // namespace velnor::setup
